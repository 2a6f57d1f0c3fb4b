// Ring acquisition through VORTAQ.dll on both drivers: the library's threads copy what the
// producer reads from pipe 0x86 into the ring, ADC_ReadData takes whole scans out of it in volts
// and in order with each of its time-out modes, across the ring's end; and the end of the
// acquisition, which cancels the producer's read that the board holds. The simulated converter
// streams in step mode: each transfer of 256 words goes only when the test lets it.
#include <limits>
#include <string>
#include <vector>

#include "boards_fixture.h"
#include "platform/sim/board_adc.h"

namespace vortaq::wine {
namespace {

constexpr uint16_t kWinUsbBoard = 0x8040;  // 16 channels, 20-byte configuration block
constexpr uint16_t kCyUsbBoard = 0x8041;   // the same on the CyUSB driver
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kUntouched = -123.0;
constexpr uint32_t kRingBytes = 4096;  // 2048 words
constexpr uint32_t kWordsPerTransfer = 256;  // pool buffers of 512 bytes

class AdcRingTest : public OneBoardTest {
 protected:
  void SetUp() override {
    OneBoardTest::SetUp();
    sim::StepStream(*board_, true);
  }
  void TearDown() override {
    CallInThread([&] { ADC_BulkContinuousEnd(slot_, nullptr); }).Wait();
    OneBoardTest::TearDown();
  }

  // The block of the acquisition: channels 0 and 1, two conversions each, 0-10 V: a scan is
  // four words of the stream.
  static std::vector<uint8_t> Block() {
    std::vector<uint8_t> block(20, 0);
    block[18] = 0x10;
    block[19] = 1;
    return block;
  }
  static constexpr uint32_t kWordsPerScan = 4;

  struct Read {
    uint32_t status = 0;
    uint32_t scans = 0;
    std::vector<double> volts;
  };
  Read ReadScans(uint32_t wanted, double timeout) {
    Read read;
    read.scans = wanted;
    read.volts.assign(2 * wanted + 1, kUntouched);
    std::vector<uint8_t> block = Block();
    read.status = ADC_ReadData(slot_, block.data(), &read.scans, read.volts.data(), timeout);
    return read;
  }

  // The read holds scans first, first + 1, ... of the board's current run (each channel's value
  // the volts of its two counts), and nothing after them.
  ::testing::AssertionResult HoldsScans(const Read& read, uint64_t first) {
    const uint16_t run = With<sim::AnalogInput>(*board_, [](sim::AnalogInput& a) { return a.stream.run; });
    for (uint32_t i = 0; i < 2 * read.scans; ++i) {
      const uint64_t word = (first * 2 + i) * 2;
      const double expected =
          0x1p-16 / 2 * static_cast<double>(10 * (sim::StreamWord(run, word) + sim::StreamWord(run, word + 1)));
      if (read.volts[i] != expected)
        return ::testing::AssertionFailure() << "value " << i << " is " << read.volts[i] << ", expected " << expected;
    }
    if (read.volts[2 * read.scans] != kUntouched) return ::testing::AssertionFailure() << "a value too many";
    return ::testing::AssertionSuccess();
  }

  // Lets `count` transfers of the board go.
  void Release(uint32_t count) { sim::ReleaseStreamReads(*board_, count); }
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, AdcRingTest, ::testing::Values(kWinUsbBoard, kCyUsbBoard),
                         [](const auto& info) { return info.param == kWinUsbBoard ? "WinUSB" : "CyUSB"; });

TEST_P(AdcRingTest, ScansComeBackInOrderWithEachTimeOutMode) {
  ASSERT_EQ(ADC_BulkContinuousRingStart(slot_, kRingBytes, 1), 0u);
  constexpr uint32_t kScansPerTransfer = kWordsPerTransfer / kWordsPerScan;  // 64

  // 0: what is there, none yet.
  Read read = ReadScans(10, 0);
  EXPECT_EQ(read.status, VORTAQ_ERROR_TIMEOUT);
  EXPECT_EQ(read.scans, 0u);
  Release(1);
  ASSERT_TRUE(Eventually([&] { return (read = ReadScans(1000, 0)).status != VORTAQ_ERROR_TIMEOUT; }));
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.scans, kScansPerTransfer);
  EXPECT_TRUE(HoldsScans(read, 0));

  // < 0: all at once or none. Two transfers can never hold 200 scans: nothing is taken; 100
  // scans come once both transfers are in the ring.
  Release(2);
  read = ReadScans(200, -0.05);
  EXPECT_EQ(read.status, VORTAQ_ERROR_TIMEOUT);
  EXPECT_EQ(read.scans, 0u);
  EXPECT_EQ(read.volts[0], kUntouched);
  read = ReadScans(100, -20);
  EXPECT_EQ(read.status, 0u);
  ASSERT_EQ(read.scans, 100u);
  EXPECT_TRUE(HoldsScans(read, 64));

  // > 0: scans until the time is up (the 28 left, then the board holds its next transfer), or
  // until the wanted ones came.
  read = ReadScans(1000, 0.05);
  EXPECT_EQ(read.status, 0u);
  ASSERT_EQ(read.scans, 28u);
  EXPECT_TRUE(HoldsScans(read, 164));
  read = ReadScans(10, 0.05);
  EXPECT_EQ(read.status, VORTAQ_ERROR_TIMEOUT);
  EXPECT_EQ(read.scans, 0u);
  Release(1);
  read = ReadScans(kScansPerTransfer, 20);
  EXPECT_EQ(read.status, 0u);
  ASSERT_EQ(read.scans, kScansPerTransfer);
  EXPECT_TRUE(HoldsScans(read, 192));

  // Past the ring's end (2048 words, 1024 of them read so far) and round it again.
  for (uint64_t first = 256; first < 1024; first += 3 * kScansPerTransfer) {
    Release(3);
    read = ReadScans(3 * kScansPerTransfer, kInfinity);
    EXPECT_EQ(read.status, 0u);
    ASSERT_EQ(read.scans, 3 * kScansPerTransfer);
    EXPECT_TRUE(HoldsScans(read, first)) << "from scan " << first;
  }
}

// The one-call start configures the board and starts the ring; the end cancels the read the
// board holds, and the slot starts a new ring, whose stream begins again.
TEST_P(AdcRingTest, TheEndCancelsTheReadTheBoardHolds) {
  std::vector<uint8_t> block = Block();
  uint32_t size = 64;
  ASSERT_EQ(ADC_FullStartRing(slot_, block.data(), &size, nullptr, nullptr, kRingBytes, 1), 0u);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(With<sim::AnalogInput>(*board_, [](sim::AnalogInput& a) { return a.config; }), block);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 1) {
      ASSERT_EQ(ADC_BulkContinuousRingStart(slot_, kRingBytes, 1), 0u);
    }
    Release(1);
    const Read read = ReadScans(64, 20);
    ASSERT_EQ(read.scans, 64u);
    EXPECT_TRUE(HoldsScans(read, 0));
    ASSERT_TRUE(Eventually([&] { return board_->WaitingReads() == 1; }));

    uint32_t status = ~0u, ioStatus = 0xAAAA;
    CallInThread([&] { status = ADC_BulkContinuousEnd(slot_, &ioStatus); }).Wait();
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(ioStatus, 0u);
    // A cancelled request completes once the stand-in's server has taken the read back.
    EXPECT_EQ(board_->WaitingReads(), 0u);
    EXPECT_EQ(With<sim::AnalogInput>(*board_, [](sim::AnalogInput& a) { return a.stream.stops; }), round + 1u);
    EXPECT_EQ(ReadScans(1, 0).status, VORTAQ_ERROR_NOT_SUPPORTED);
  }
}

}  // namespace
}  // namespace vortaq::wine
