// Analog input through VORTAQ.dll on both drivers: the bulk capture's worker reading pipe 0x86
// into the caller's buffer, and the two ways a capture whose samples never come is ended, the
// abort cancelling the worker's pending read (and no other thread's request) and a close of the
// device under it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "boards_fixture.h"
#include "process_handles.h"
#include "platform/sim/board_adc.h"

namespace vortaq::wine {
namespace {

constexpr uint16_t kWinUsbBoard = 0x8040;  // 16 channels, 20-byte configuration block
constexpr uint16_t kCyUsbBoard = 0x8041;   // the same on the CyUSB driver

class AdcTest : public OneBoardTest {
 protected:
  void TearDown() override {
    ADC_BulkAbort(slot_);
    OneBoardTest::TearDown();
  }
  // Channel 0 alone (start and end channel 0), one conversion per sample.
  void ScanChannelZero() {
    sim::WithAnalogInput(*board_, [](sim::AnalogInput& a) { std::fill(a.config.begin(), a.config.end(), 0); });
  }
  // Starts a capture of channel 0 whose samples no start will bring, waits until the board holds
  // its read, and aborts it: the abort's status.
  uint32_t AbortAWaitingCapture() {
    ScanChannelZero();
    EXPECT_EQ(ADC_BulkAcquire(slot_, 16, samples_.data()), 0u);
    EXPECT_TRUE(Eventually([&] { return board_->WaitingReads() == 1; }));
    uint32_t status = ~0u;
    CallInThread([&] { status = ADC_BulkAbort(slot_); }).Wait();
    return status;
  }
  std::vector<uint16_t> samples_ = std::vector<uint16_t>(8);

  // Polls until the capture has finished (bounded): its status and the bytes left.
  std::pair<uint32_t, uint32_t> PollUntilDone() {
    uint32_t status = 0, left = 0xFFFFFFFF;
    Eventually([&] {
      status = ADC_BulkPoll(slot_, &left);
      return status != 0 || left == 0;
    });
    return {status, left};
  }
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, AdcTest, ::testing::Values(kWinUsbBoard, kCyUsbBoard),
                         [](const auto& info) { return info.param == kWinUsbBoard ? "WinUSB" : "CyUSB"; });

TEST_P(AdcTest, ACaptureDeliversTheBoardsSamples) {
  ScanChannelZero();
  sim::WithAnalogInput(*board_, [](sim::AnalogInput& a) {
    a.startOnArm = true;
    a.maxBytesPerRead = 64;
    for (uint16_t k = 0; k < 300; ++k) a.script[0].push_back(static_cast<uint16_t>(1000 + 7 * k));
  });
  std::vector<uint16_t> samples(301, 0xEEEE);
  ASSERT_EQ(ADC_BulkAcquire(slot_, 600, samples.data()), 0u);
  EXPECT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
  for (uint16_t k = 0; k < 300; ++k) ASSERT_EQ(samples[k], 1000 + 7 * k) << "sample " << k;
  EXPECT_EQ(samples[300], 0xEEEE);
  uint32_t moved = 0;
  for (const sim::LogEntry& e : board_->Log())
    if (e.kind == sim::LogEntry::Kind::BulkIn) {
      EXPECT_EQ(e.endpoint, 0x86);
      moved += static_cast<uint32_t>(e.data.size());
    }
  EXPECT_EQ(moved, 600u);
}

// The worker's read waits for samples no start will bring; the abort cancels it and returns once
// the worker has ended, and the next capture runs.
TEST_P(AdcTest, AnAbortEndsTheReadTheBoardHolds) {
  EXPECT_EQ(AbortAWaitingCapture(), 0u);
  // A cancelled request completes once the stand-in's server has taken the read back.
  EXPECT_EQ(board_->WaitingReads(), 0u);
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkPoll(slot_, &left), VORTAQ_ERROR_OPERATION_ABORTED);

  sim::WithAnalogInput(*board_, [](sim::AnalogInput& a) { a.startOnArm = true; });
  ASSERT_EQ(ADC_BulkAcquire(slot_, 16, samples_.data()), 0u);
  EXPECT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
}

// A neighbour's serial-number read that the board holds while an abort stops a capture: the abort
// cancels the worker's read alone, and the neighbour's read completes with the board's serial
// number. On WinUSB both run through the board's one file; on CyUSB each thread has its own.
TEST_P(AdcTest, AnAbortLeavesANeighboursRequestToItsOwnResult) {
  constexpr uint64_t kSerial = 0x0123456789ABCDEF;
  {
    std::lock_guard<std::mutex> lock(board_->Mutex());
    for (int i = 0; i < 8; ++i) board_->Eeprom()[sim::kSerialNumberAddress + i] = static_cast<uint8_t>(kSerial >> (8 * i));
  }
  board_->InjectFault({.match = {.request = 0xA2}, .action = sim::Fault::Action::Stall});
  uint64_t serial = 0;
  uint32_t serialStatus = ~0u;
  CallInThread neighbour([&] { serialStatus = GetDeviceSerialNumber(slot_, &serial); });
  ASSERT_TRUE(Eventually([&] { return board_->StalledTransfers() == 1; }));

  EXPECT_EQ(AbortAWaitingCapture(), 0u);
  EXPECT_EQ(board_->WaitingReads(), 0u);
  const std::vector<sim::LogEntry> log = board_->Log();
  const auto read = std::find_if(log.begin(), log.end(), [](const sim::LogEntry& e) { return e.kind == sim::LogEntry::Kind::BulkIn; });
  ASSERT_NE(read, log.end());
  EXPECT_EQ(read->error, static_cast<uint32_t>(VORTAQ_ERROR_OPERATION_ABORTED));
  EXPECT_EQ(board_->StalledTransfers(), 1u) << "the neighbour's read was cancelled too";
  EXPECT_FALSE(neighbour.Returned());

  board_->ReleaseStalls();
  neighbour.Wait();
  EXPECT_EQ(serialStatus, 0u);
  EXPECT_EQ(serial, kSerial);
  const std::vector<sim::LogEntry> reads = Controls(*board_, 0xA2);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].error, 0u);
}

// A close of the device under the worker's waiting read ends the capture; the handle the read
// went through is given up only after it, and the board, bound again, captures.
TEST_P(AdcTest, ACloseUnderTheWaitingReadEndsTheCapture) {
  ScanChannelZero();
  std::vector<uint16_t> samples(8);
  ASSERT_EQ(ADC_BulkAcquire(slot_, 16, samples.data()), 0u);
  ASSERT_TRUE(Eventually([&] { return board_->WaitingReads() == 1; }));
  ASSERT_EQ(VORTAQ_CloseDevice(slot_), 0u);
  ASSERT_TRUE(Eventually([&] { return board_->WaitingReads() == 0; })) << "the capture still reads";

  ASSERT_NE(GetDevices(), 0u);
  slot_ = SlotOf(*board_);
  sim::WithAnalogInput(*board_, [](sim::AnalogInput& a) { a.startOnArm = true; });
  ASSERT_EQ(ADC_BulkAcquire(slot_, 16, samples.data()), 0u);
  EXPECT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
}

// Threads of the application that each made a transfer end: the handle each opened on a CyUSB
// board goes with it (a WinUSB board's one handle is shared), so that the process's handles do
// not grow with the threads it has run. The threads live at once, so that none takes over the
// identifier of one that ended. The few handles the system opens meanwhile (up to 6 in a run,
// on either driver) are allowed for; a handle left per thread is not.
TEST_P(AdcTest, EndingThreadsGiveBackTheirHandles) {
  constexpr uint32_t kThreads = 50;
  auto transfer = [&] {
    uint8_t query[3];
    uint32_t size = sizeof query;
    EXPECT_EQ(GenericVendorRead(slot_, 0xA3, 0x8000, 1, &size, query), 0u);
  };
  CallInThread(transfer).Wait();  // whatever is made once
  const std::size_t before = OpenHandles();
  HANDLE end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<uint32_t> transferred{0};
  {
    std::vector<std::unique_ptr<CallInThread>> threads;
    for (uint32_t i = 0; i < kThreads; ++i)
      threads.push_back(std::make_unique<CallInThread>([&] {
        transfer();
        ++transferred;
        WaitForSingleObject(end, 30000);
      }));
    EXPECT_TRUE(Eventually([&] { return transferred == kThreads; }));
    SetEvent(end);
  }  // each waited for and its handle closed
  CloseHandle(end);
  const std::size_t after = OpenHandles();
  EXPECT_LT(after, before + kThreads / 5) << after - before << " handles were left by " << kThreads << " threads";
}

}  // namespace
}  // namespace vortaq::wine
