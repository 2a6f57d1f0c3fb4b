// Continuous acquisition through VORTAQ.dll on both drivers: the producer reading pipe 0x86 and
// the consumer handing the buffers in order to the application's callback, on the library's
// threads under wine; and the end, which cancels the producer's read that the board holds.
#include <condition_variable>
#include <mutex>
#include <string>

#include "boards_fixture.h"
#include "platform/sim/board_adc.h"

namespace vortaq::wine {
namespace {

constexpr uint16_t kWinUsbBoard = 0x8040;
constexpr uint16_t kCyUsbBoard = 0x8041;
constexpr uint32_t kBuffer = 4096;  // bytes

// What the callback received: the stream checked word by word, and the end call.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  sim::StreamChecker checker{sim::kFirstStreamRun};
  uint32_t buffers = 0;
  uint32_t endCalls = 0;
  bool callAfterEnd = false;
};
Received received;

void VORTAQ_CALL Callback(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t) {
  std::lock_guard<std::mutex> lock(received.mutex);
  if (received.endCalls != 0) received.callAfterEnd = true;
  if (Flags == VORTAQ_CONT_END_CALL) {
    ++received.endCalls;
  } else {
    received.checker.Check(pBuf, BufSize / 2);
    ++received.buffers;
  }
  received.changed.notify_all();
}

class AdcContinuousTest : public OneBoardTest {
 protected:
  void SetUp() override {
    OneBoardTest::SetUp();
    ForgetReceived();
  }
  void ForgetReceived() {
    std::lock_guard<std::mutex> lock(received.mutex);
    received.checker = sim::StreamChecker(sim::NextStreamRun(*board_));
    received.buffers = received.endCalls = 0;
    received.callAfterEnd = false;
  }
  void TearDown() override {
    ADC_BulkContinuousEnd(slot_, nullptr);
    OneBoardTest::TearDown();
  }
  uint32_t Start() { return ADC_BulkContinuousCallbackStart(slot_, kBuffer, 4, 0, Callback); }
  static bool WaitForBuffers(uint32_t count) {
    std::unique_lock<std::mutex> lock(received.mutex);
    return received.changed.wait_for(lock, std::chrono::seconds(20), [&] { return received.buffers >= count; });
  }
  // Ends the acquisition from a thread of its own (bounded): its status and I/O status.
  std::pair<uint32_t, uint32_t> End() {
    uint32_t status = ~0u, ioStatus = 0xAAAA;
    CallInThread([&] { status = ADC_BulkContinuousEnd(slot_, &ioStatus); }).Wait();
    return {status, ioStatus};
  }
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, AdcContinuousTest, ::testing::Values(kWinUsbBoard, kCyUsbBoard),
                         [](const auto& info) { return info.param == kWinUsbBoard ? "WinUSB" : "CyUSB"; });

TEST_P(AdcContinuousTest, BuffersReachTheCallbackInOrder) {
  ASSERT_EQ(Start(), 0u);
  ASSERT_TRUE(WaitForBuffers(40));
  EXPECT_EQ(End(), std::make_pair(0u, 0u));
  std::lock_guard<std::mutex> lock(received.mutex);
  EXPECT_TRUE(received.checker.Intact()) << received.checker.lost() << " lost, " << received.checker.duplicated()
                                         << " duplicated, " << received.checker.reordered() << " reordered";
  EXPECT_GE(received.checker.received(), 40u * kBuffer / 2);
  EXPECT_EQ(received.endCalls, 1u);
  EXPECT_FALSE(received.callAfterEnd);
}

// Started and ended over and over: each time the callback received exactly what the board
// produced, the buffer of the read under way at the end included.
TEST_P(AdcContinuousTest, EachEndDeliversEverythingTheBoardDelivered) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ForgetReceived();
    ASSERT_EQ(Start(), 0u);
    ASSERT_TRUE(WaitForBuffers(3));
    EXPECT_EQ(End(), std::make_pair(0u, 0u));
    const uint64_t produced = sim::WithAnalogInput(*board_, [](sim::AnalogInput& a) { return a.stream.produced; });
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_TRUE(received.checker.Intact());
    ASSERT_EQ(received.checker.received() * 2, produced) << "a buffer the board delivered was dropped";
    EXPECT_EQ(received.endCalls, 1u);
  }
}

// The board holds the producer's second read: the end cancels it, delivers the first buffer and
// the end call, and the slot takes a new acquisition.
TEST_P(AdcContinuousTest, TheEndCancelsTheReadTheBoardHolds) {
  using Kind = sim::StreamTransfer::Kind;
  const sim::StreamTransfer script[] = {{Kind::Full}, {Kind::Stall}};
  sim::ScriptStreamTransfers(*board_, script);
  ASSERT_EQ(Start(), 0u);
  ASSERT_TRUE(Eventually([&] { return board_->StalledTransfers() == 1; }));
  EXPECT_EQ(End(), std::make_pair(0u, 0u));
  // A cancelled request completes once the stand-in's server has taken it back from the board.
  EXPECT_EQ(board_->StalledTransfers(), 0u);
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.checker.received(), kBuffer / 2u);
    EXPECT_EQ(received.endCalls, 1u);
  }
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(End().first, 0u);
}

}  // namespace
}  // namespace vortaq::wine
