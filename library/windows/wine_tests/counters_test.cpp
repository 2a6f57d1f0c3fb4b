// Counter/timers and the pulse-width monitor through VORTAQ.dll on both drivers: requests as the
// board receives them, counts read back, a gate wait that reads a bulk pipe until the board
// reports the event, and the monitor's thread polling the counters under wine.
#include <deque>
#include <utility>

#include "boards_fixture.h"
#include "platform/sim/board_counters.h"

namespace vortaq::wine {
namespace {

constexpr uint16_t kGateBoard = 0x8020;  // five chips, gate selection and waits; on WinUSB
constexpr uint16_t kTwoBlocks = 0x8006;  // two chips; on CyUSB

class CountersTest : public OneBoardTest {
 protected:
  void TearDown() override {
    CTR_StopMeasuringPulseWidth(slot_);
    OneBoardTest::TearDown();
  }
  void SetCounter(uint32_t element, uint16_t count, int32_t step, std::deque<uint16_t> script = {}) {
    sim::WithCounters(*board_, [&](sim::CounterChips& chips) {
      sim::SimCounter& c = chips.blocks[element / 3][element % 3];
      c.count = count;
      c.step = step;
      c.script = std::move(script);
    });
  }
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, CountersTest, ::testing::Values(kGateBoard, kTwoBlocks),
                         [](const auto& info) { return info.param == kGateBoard ? "WinUSB" : "CyUSB"; });

TEST_P(CountersTest, ModeLoadAndReadsAsTheBoardSeesThem) {
  ASSERT_EQ(CTR_8254ModeLoad(slot_, 0, 4, 2, 0x1234), 0u);
  auto modeLoad = Controls(*board_, 0x23);
  ASSERT_EQ(modeLoad.size(), 1u);
  EXPECT_EQ(modeLoad[0].setup.requestType, 0x40);
  EXPECT_EQ(modeLoad[0].setup.value, 0x7401);
  EXPECT_EQ(modeLoad[0].setup.index, 0x1234);
  EXPECT_EQ(sim::WithCounters(*board_, [](sim::CounterChips& c) { return c.blocks[1][1].load; }), 0x1234);

  SetCounter(5, 0xBEEF, 0);
  uint16_t value = 0;
  ASSERT_EQ(CTR_8254Read(slot_, 0, 5, &value), 0u);
  EXPECT_EQ(value, 0xBEEF);
  std::vector<uint16_t> all(3 * sim::CounterChipsOf(GetParam()), 0);
  ASSERT_EQ(CTR_8254ReadAll(slot_, all.data()), 0u);
  EXPECT_EQ(all[5], 0xBEEF);
}

TEST_P(CountersTest, AGateWaitEndsWithTheBoardsEvent) {
  if (GetParam() != kGateBoard) GTEST_SKIP() << "no gate selection";
  ASSERT_EQ(CTR_SetWaitGates(slot_, 3, 4), 0u);
  for (uint8_t gate : {0, 1}) {
    SCOPED_TRACE(gate);
    board_->ClearLog();
    uint8_t content[2] = {};
    uint32_t status = ~0u;
    CallInThread wait([&] { status = CTR_WaitForGate(slot_, gate, content); });
    ASSERT_TRUE(Eventually([&] { return board_->WaitingReads() == 1; }));
    ASSERT_TRUE(sim::ReleaseGate(*board_, gate, {static_cast<uint8_t>(0x10 + gate), 0x7F}));
    wait.Wait();
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(content[0], 0x10 + gate);
    EXPECT_EQ(content[1], 0x7F);
    auto log = board_->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].endpoint, gate == 0 ? 0x82 : 0x86);
  }
  EXPECT_EQ(CTR_EndWaitGates(slot_), 0u);
}

// The monitor hands over a count that stood still between two reads, once; the caller's thread
// and the monitor's share the slot's transfers.
TEST_P(CountersTest, ThePulseWidthMonitorRecordsAStoppedCount) {
  for (uint32_t element = 0; element < 3 * sim::CounterChipsOf(GetParam()); ++element) SetCounter(element, 0, 1);
  SetCounter(4, 501, 1, {500, 500});
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(slot_), 0u);
  uint32_t status = 0;
  uint16_t reading = 0;
  ASSERT_TRUE(Eventually([&] {
    return (status = CTR_GetPulseWidthMeasurement(slot_, 1, 1, &reading)) != VORTAQ_ERROR_NO_DATA_DETECTED;
  }));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(reading, 500);
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(slot_, 0, 0, &reading), VORTAQ_ERROR_NO_DATA_DETECTED);
  ASSERT_EQ(CTR_StopMeasuringPulseWidth(slot_), 0u);
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(slot_), VORTAQ_ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vortaq::wine
