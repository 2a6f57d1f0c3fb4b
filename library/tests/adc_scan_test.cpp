// Analog-input scans against the simulated converter: the block a scan gives the board, its
// arming and start, the samples averaged per channel into counts and volts, the triggered scans
// with their time-out start, and the immediate inputs of boards without the bulk converter.
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "adc_fixture.h"

namespace vortaq::test {
namespace {

using sim::Driver;
using sim::Fault;
using sim::LogEntry;

constexpr uint16_t kUntouched = 0xDEAD;
constexpr double kUntouchedVolts = -123.0;

class AdcScanTest : public AnalogInputTest {
 protected:
  static void Script(sim::Board& board, uint32_t channel, std::deque<uint16_t> counts) {
    With(board, [&](sim::AnalogInput& a) { a.script.at(channel) = std::move(counts); });
  }
};

// A software scan of channels 2-5 with oversample 0: the board gets the scan bit, the software
// start and oversample 1, is armed for 8 samples and started; the second sample of each
// channel is its reading, and entries outside 2-5 stay.
TEST_F(AdcScanTest, SoftwareScanOnBothDrivers) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    auto board = Reopen(kAdc16, driver);
    SetScan(*board, 2, 5, 0, /*trigger=*/0x13, /*range=*/3);  // ±5 V, counter start configured
    const double volts[] = {-5.0, -2.5, 0.0, 2.5};
    for (uint32_t c = 2; c <= 5; ++c) SetVolts(*board, c, volts[c - 2]);

    std::vector<double> data(16, kUntouchedVolts);
    ASSERT_EQ(ADC_GetScanV(0, data.data()), 0u);
    for (uint32_t c = 0; c < 16; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      EXPECT_EQ(data[c], c >= 2 && c <= 5 ? volts[c - 2] : kUntouchedVolts);
    }

    auto log = Controls(*board);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].setup.request, 0xD2);
    EXPECT_EQ(log[1].setup.request, 0xBE);
    EXPECT_EQ(log[1].data[17], 0x14);  // start source cleared, scan bit set, bit 4 kept
    EXPECT_EQ(log[1].data[19], 1);
    ExpectSetup(log[2], 0x40, 0xBC, 0, 8);
    EXPECT_EQ(log[2].data, (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x00}));
    ExpectSetup(log[3], 0x40, 0xBF, 0, 0);
    EXPECT_TRUE(log[3].data.empty());
    EXPECT_EQ(Block(*board)[19], 1);  // the board keeps the oversample the scan used
    uint32_t read = 0;
    for (const LogEntry& e : BulkReads(*board)) {
      EXPECT_EQ(e.endpoint, 0x86);
      read += static_cast<uint32_t>(e.data.size());
    }
    EXPECT_EQ(read, 16u);
  }
}

// The oversampling is raised to 1 and capped so that a scan moves at most 1024 samples; the
// 256 channel numbers of a block from 0 to 255 are a scan of 256 channels.
TEST_F(AdcScanTest, OversampleRaisedAndCapped) {
  struct Case {
    const char* name;
    uint16_t pid;
    uint8_t start, end, oversample;
    uint8_t used;       // the oversample byte the board gets
    uint16_t samples;   // the armed count
  };
  const Case cases[] = {
      {"16 channels, 255", kAdc16, 0, 15, 255, 63, 1024},
      {"16 channels, 0", kAdc16, 0, 15, 0, 1, 32},
      {"one channel, 255", kAdc16, 7, 7, 255, 255, 256},
      {"255 channels, 7", kAdc160, 0, 254, 7, 3, 1020},
      {"256 channels, 9", kAdc160, 0, 255, 9, 3, 1024},
      {"256 channels, 0", kAdc160, 0, 255, 0, 1, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Reopen(c.pid);
    SetScan(*board, c.start, c.end, c.oversample);
    std::vector<uint16_t> counts(256, kUntouched);
    ASSERT_EQ(ADC_GetScan(0, counts.data()), 0u);
    EXPECT_EQ(Block(*board)[19], c.used);
    auto arm = Controls(*board, 0xBC);
    ASSERT_EQ(arm.size(), 1u);
    EXPECT_EQ(arm[0].setup.index, c.samples);
    for (uint32_t ch = 0; ch < 256; ++ch) {
      const bool inScan = ch >= c.start && ch <= c.end;
      EXPECT_EQ(counts[ch] != kUntouched, inScan) << "channel " << ch;
    }
  }
}

// End channel below the start: the board is armed for (end - start + 1) mod 256 channels and
// no entry is written.
TEST_F(AdcScanTest, EndBelowStartWritesNothing) {
  auto board = Open(kAdc64);
  SetScan(*board, 9, 6, 1);  // 254 channels
  std::vector<uint16_t> counts(256, kUntouched);
  ASSERT_EQ(ADC_GetScan(0, counts.data()), 0u);
  EXPECT_EQ(Controls(*board, 0xBC).at(0).setup.index, 254 * 2);
  for (uint16_t c : counts) EXPECT_EQ(c, kUntouched);
}

// The first sample of every channel is dropped (the multiplexer still settles); the others are
// averaged and a half-way mean rounds to even, whatever rounding the application set.
TEST_F(AdcScanTest, FirstSampleDroppedAndMeansRoundHalfToEven) {
  auto board = Open(kAdc16);
  SetScan(*board, 0, 3, 2);
  const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  for (int mode : modes) {
    SCOPED_TRACE("rounding mode " + std::to_string(mode));
    Script(*board, 0, {60000, 1, 2});      // 1.5 -> 2
    Script(*board, 1, {60000, 2, 3});      // 2.5 -> 2
    Script(*board, 2, {0, 65535, 65534});  // 65534.5 -> 65534
    Script(*board, 3, {0, 7, 8});          // 7.5 -> 8
    uint16_t counts[4] = {};
    std::fesetround(mode);
    const uint32_t status = ADC_GetScan(0, counts);
    const int after = std::fegetround();
    std::fesetround(FE_TONEAREST);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(after, mode);  // the application's mode comes back
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 2);
    EXPECT_EQ(counts[2], 65534);
    EXPECT_EQ(counts[3], 8);
  }
  // Unscripted, the first conversion of a channel shows the previous channel's level.
  SetScan(*board, 0, 1, 1);
  SetVolts(*board, 0, 1.0);
  SetVolts(*board, 1, 9.0);
  double volts[2] = {};
  ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
  EXPECT_EQ(volts[0], sim::CountsForVolts(1.0, 0) * 10.0 / 65536);
  EXPECT_EQ(volts[1], sim::CountsForVolts(9.0, 0) * 10.0 / 65536);
}

// Volts by each channel's range byte: on a 64-channel board channels 4g .. 4g + 3 share byte
// g; on a 160-channel board channels 128-159 take bytes 16-19 of the block.
TEST_F(AdcScanTest, VoltsFollowTheRangeGroups) {
  auto board = Open(kAdc64);
  uint8_t codes[16];
  for (uint8_t g = 0; g < 16; ++g) codes[g] = g % 8;
  ASSERT_EQ(ADC_RangeAll(0, codes, 0), 0u);
  ASSERT_EQ(ADC_SetScanLimits(0, 0, 63), 0u);
  ASSERT_EQ(ADC_SetOversample(0, 3), 0u);
  for (uint32_t c = 0; c < 64; ++c) With(*board, [&](sim::AnalogInput& a) { a.script[c] = {0, 49152, 49152, 49152}; });
  std::vector<double> volts(64);
  ASSERT_EQ(ADC_GetScanV(0, volts.data()), 0u);
  const double expected[8] = {7.5, 5.0, 3.75, 2.5, 1.5, 1.0, 0.75, 0.5};  // count 49152 on codes 0-7
  for (uint32_t c = 0; c < 64; ++c) EXPECT_EQ(volts[c], expected[(c / 4) % 8]) << "channel " << c;

  board = Reopen(kAdc160);
  SetScan(*board, 120, 159, 1);
  With(*board, [](sim::AnalogInput& a) {
    a.config[15] = 3;     // channels 120-127: ±5 V
    a.config[16] = 0x06;  // channels 128-135 take the calibration-mode byte: 0-1 V
    for (uint32_t c = 120; c < 160; ++c) a.script[c] = {0, 32768};
  });
  std::vector<double> far(160, kUntouchedVolts);
  ASSERT_EQ(ADC_GetScanV(0, far.data()), 0u);
  EXPECT_EQ(far[120], 0.0);
  EXPECT_EQ(far[128], 0.5);
  EXPECT_EQ(far[159], 0.0);  // the oversample byte, 1: ±10 V
  EXPECT_EQ(far[119], kUntouchedVolts);
}

// A scan whose channels lie beyond the block's range bytes (a block written whole by the
// application) gives NaN for them rather than a range the block does not have.
TEST_F(AdcScanTest, ChannelsWithoutARangeByteGiveNaN) {
  auto board = Open(kAdc64);
  SetScan(*board, 82, 85, 1);  // channels 84 and 85 would take byte 21 of a 21-byte block
  std::vector<double> volts(86, kUntouchedVolts);
  ASSERT_EQ(ADC_GetScanV(0, volts.data()), 0u);
  EXPECT_FALSE(std::isnan(volts[83]));  // byte 20, the channel-limits high byte
  EXPECT_TRUE(std::isnan(volts[84]));
  EXPECT_TRUE(std::isnan(volts[85]));
  EXPECT_EQ(volts[81], kUntouchedVolts);
}

TEST_F(AdcScanTest, PartialTransfersAreJoined) {
  auto board = Open(kAdc16);
  SetScan(*board, 0, 15, 3);
  With(*board, [](sim::AnalogInput& a) { a.maxBytesPerRead = 6; });
  for (uint32_t c = 0; c < 16; ++c) Script(*board, c, {0, uint16_t(1000 * c), uint16_t(1000 * c), uint16_t(1000 * c)});
  board->InjectFault({.match = {.endpoint = 0x86}, .action = Fault::Action::Short, .amount = 1, .skip = 2});
  uint16_t counts[16] = {};
  ASSERT_EQ(ADC_GetScan(0, counts), 0u);
  for (uint32_t c = 0; c < 16; ++c) EXPECT_EQ(counts[c], 1000 * c);
  EXPECT_GT(BulkReads(*board).size(), 20u);
}

// A failing step ends the scan with its status; nothing after it is sent, and the scan does not
// wait for samples that cannot come.
TEST_F(AdcScanTest, FailuresEndTheScanWithTheirStatus) {
  struct Case {
    const char* name;
    Fault fault;
    uint32_t status;
    std::vector<uint8_t> requests;  // what reached the board, in order
  };
  const Case cases[] = {
      {"block read short", {.match = {.request = 0xD2}, .action = Fault::Action::Short, .amount = 1}, 38, {0xD2}},
      {"block write", {.match = {.request = 0xBE}, .action = Fault::Action::Fail, .error = 121}, 121, {0xD2, 0xBE}},
      {"arming", {.match = {.request = 0xBC}, .action = Fault::Action::Fail, .error = 121}, 121, {0xD2, 0xBE, 0xBC}},
      {"software start", {.match = {.request = 0xBF}, .action = Fault::Action::Fail, .error = 5}, 5,
       {0xD2, 0xBE, 0xBC, 0xBF}},
      {"bulk read", {.match = {.endpoint = 0x86}, .action = Fault::Action::Fail, .error = 121}, 121,
       {0xD2, 0xBE, 0xBC, 0xBF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Reopen(kAdc16);
    SetScan(*board, 0, 1, 1);
    board->InjectFault(c.fault);
    uint16_t counts[2] = {kUntouched, kUntouched};
    EXPECT_EQ(ADC_GetScan(0, counts), c.status);
    EXPECT_EQ(counts[0], kUntouched);
    std::vector<uint8_t> requests;
    for (const LogEntry& e : Controls(*board)) requests.push_back(e.setup.request);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(BulkReads(*board).size(), c.name == std::string("bulk read") ? 1u : 0u);
  }
}

// A trigger that comes before the time-out: 0 from both exports, no software start, and the
// block keeps its start source.
TEST_F(AdcScanTest, TriggerBeforeTheTimeout) {
  auto board = Open(kAdc16);
  With(*board, [](sim::AnalogInput& a) { a.startOnArm = true; });
  SetScan(*board, 0, 1, 1, kCounterStart);
  SetVolts(*board, 0, 2.5);
  uint16_t counts[2] = {};
  EXPECT_EQ(ADC_GetTrigScan(0, counts, 60000), 0u);
  EXPECT_EQ(counts[0], 16384);
  double volts[2] = {};
  EXPECT_EQ(ADC_GetTrigScanV(0, volts, 60000), 0u);
  EXPECT_EQ(volts[0], 2.5);
  EXPECT_TRUE(Controls(*board, 0xBF).empty());
  EXPECT_EQ(Block(*board)[17], kCounterStart | kScanBit);
}

// No trigger: the time-out start comes and the scan answers 1460; the counts are withheld, the
// volts delivered. A time-out of 0 or less is taken as 1 ms.
TEST_F(AdcScanTest, TimeoutStartAnswers1460) {
  auto board = Open(kAdc16, Driver::WinUSB);
  SetScan(*board, 0, 1, 1, kCounterStart);
  SetVolts(*board, 1, 5.0);
  for (int32_t timeout : {20, 0, -5}) {
    SCOPED_TRACE("time-out " + std::to_string(timeout));
    board->ClearLog();
    uint16_t counts[2] = {kUntouched, kUntouched};
    EXPECT_EQ(ADC_GetTrigScan(0, counts, timeout), 1460u);
    EXPECT_EQ(counts[0], kUntouched);
    EXPECT_EQ(counts[1], kUntouched);
    double volts[2] = {kUntouchedVolts, kUntouchedVolts};
    EXPECT_EQ(ADC_GetTrigScanV(0, volts, timeout), 1460u);
    EXPECT_EQ(volts[1], 5.0);
    auto starts = Controls(*board, 0xBF);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].setup.index, 0);
  }
}

// A time-out start that fails ends the scan's read with the start's status instead of leaving
// it waiting for samples that cannot come.
TEST_F(AdcScanTest, FailedTimeoutStartIsTheAnswer) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    auto board = Reopen(kAdc16, driver);
    SetScan(*board, 0, 1, 1, kCounterStart);
    // Another status than the 121 of a read the board never answers.
    board->InjectFault({.match = {.request = 0xBF}, .action = Fault::Action::Fail, .error = 5});
    double volts[2] = {kUntouchedVolts, kUntouchedVolts};
    EXPECT_EQ(ADC_GetTrigScanV(0, volts, 1), 5u);
    EXPECT_EQ(volts[0], kUntouchedVolts);
    // The scan's read was cancelled, not left to wait: either it had reached the board and was
    // aborted there, or the cancel came first and it never went out.
    auto reads = BulkReads(*board);
    ASSERT_LE(reads.size(), 1u);
    if (!reads.empty()) {
      EXPECT_EQ(reads[0].error, 995u);
    }
  }
}

TEST_F(AdcScanTest, GetImmediateStartsAConversionRun) {
  auto board = Open(kAdc16);
  uint16_t word = 0x5555;
  EXPECT_EQ(ADC_GetImmediate(0, 0x12345, &word), 0u);
  EXPECT_EQ(word, 0);
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 1u);
  ExpectSetup(log[0], 0x40, 0xBF, 0, 0x2345);

  board->ClearLog();
  ProtectedPage page;
  EXPECT_EQ(ADC_GetImmediate(0, 0, static_cast<uint16_t*>(page.get())), 998u);
  EXPECT_EQ(ADC_GetImmediate(0, 0, nullptr), 998u);
  EXPECT_TRUE(Controls(*board).empty());
}

TEST_F(AdcScanTest, GetChannelV) {
  auto board = Open(kAdc64);
  SetScan(*board, 8, 11, 1, 0, 1);
  SetVolts(*board, 9, -2.5);
  double volts = 0;
  EXPECT_EQ(ADC_GetChannelV(0, 9, &volts), 0u);
  EXPECT_EQ(volts, -2.5);
  // A channel of the board outside the scan: the default NaN, sign bit set.
  EXPECT_EQ(ADC_GetChannelV(0, 12, &volts), 0u);
  EXPECT_EQ(std::bit_cast<uint64_t>(volts), 0xFFF8000000000000u);
  board->ClearLog();
  EXPECT_EQ(ADC_GetChannelV(0, 64, &volts), 1413u);
  EXPECT_TRUE(board->Log().empty());

  Reopen(kNoAnalogInput);
  EXPECT_EQ(ADC_GetChannelV(0, 0, &volts), 1349u);
}

// A board without the bulk converter: one immediate read, raw counts at entries 0 and 1 and
// volts on 0-5 V, whatever time-out the trigger exports pass; a short reply answers 38.
TEST_F(AdcScanTest, ImmediateInputs) {
  auto board = Open(kImmediateInputs);
  SetVolts(*board, 0, 1.25);
  SetVolts(*board, 1, 5.0);  // full scale: the highest count
  std::vector<uint16_t> counts(4, kUntouched);
  ASSERT_EQ(ADC_GetScan(0, counts.data()), 0u);
  EXPECT_EQ(counts, (std::vector<uint16_t>{16384, 65535, kUntouched, kUntouched}));
  ASSERT_EQ(ADC_GetTrigScan(0, counts.data(), 50), 0u);
  std::vector<double> volts(3, kUntouchedVolts);
  ASSERT_EQ(ADC_GetTrigScanV(0, volts.data(), -1), 0u);
  EXPECT_EQ(volts, (std::vector<double>{1.25, 65535 * 5.0 / 65536, kUntouchedVolts}));
  double one = 0;
  ASSERT_EQ(ADC_GetChannelV(0, 1, &one), 0u);
  EXPECT_EQ(one, 65535 * 5.0 / 65536);
  EXPECT_EQ(ADC_GetChannelV(0, 2, &one), 1413u);
  auto reads = Controls(*board, 0xBF);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].setup.requestType, 0xC0);
  EXPECT_EQ(reads[0].setup.length, 4);

  board->InjectFault({.match = {.request = 0xBF}, .action = Fault::Action::Short, .amount = 2});
  counts.assign(4, kUntouched);
  EXPECT_EQ(ADC_GetScan(0, counts.data()), 38u);
  EXPECT_EQ(counts[0], kUntouched);
  uint16_t word = 0;
  EXPECT_EQ(ADC_GetImmediate(0, 0, &word), 1349u);

  Reopen(kNoAnalogInput);
  EXPECT_EQ(ADC_GetScan(0, counts.data()), 1349u);
  EXPECT_EQ(ADC_GetScanV(0, volts.data()), 1349u);
}

TEST_F(AdcScanTest, ScanResultThatCannotBeWrittenAnswers998) {
  auto board = Open(kAdc16);
  SetScan(*board, 0, 3, 1);
  ProtectedPage page;
  EXPECT_EQ(ADC_GetScan(0, static_cast<uint16_t*>(page.get())), 998u);
  EXPECT_EQ(ADC_GetScanV(0, static_cast<double*>(page.get())), 998u);
}

}  // namespace
}  // namespace vortaq::test
