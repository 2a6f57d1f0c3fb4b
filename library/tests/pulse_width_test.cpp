// The pulse-width monitor against simulated counters whose counts the tests script. Every wait
// is bounded, so a monitor that never records fails the test instead of hanging it.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/board_counters.h"
#include "support/sim_fixture.h"

namespace vortaq::test {
namespace {

using namespace std::chrono_literals;
using sim::Driver;
using sim::Fault;

constexpr uint16_t kTwoBlocks = 0x8006;  // six counters
constexpr uint16_t kNoCounters = 0x8002;

class PulseWidthTest : public SimTest {
 protected:
  void TearDown() override {
    // Monitors end before the table and the bus are reset under them.
    for (uint32_t slot = 0; slot < kMaxDevices; ++slot) CTR_StopMeasuringPulseWidth(slot);
    SimTest::TearDown();
  }

  // A two-block board in slot 0 whose counters all keep counting (never two equal reads),
  // except as a test scripts them.
  std::shared_ptr<sim::Board> CountingBoard(Driver driver = Driver::CyUSB) {
    auto board = PlugAndScan(kTwoBlocks, driver);
    sim::WithCounters(*board, [](sim::CounterChips& s) {
      for (auto& block : s.blocks)
        for (sim::SimCounter& c : block) c.step = 1;
    });
    return board;
  }

  static void SetCounter(sim::Board& board, uint32_t element, uint16_t count, int32_t step,
                         std::deque<uint16_t> script = {}) {
    sim::WithCounters(board, [&](sim::CounterChips& s) {
      sim::SimCounter& c = s.blocks[element / 3][element % 3];
      c.count = count;
      c.step = step;
      c.script = std::move(script);
    });
  }

  static uint32_t AllReads(sim::Board& board) {
    return sim::WithCounters(board, [](sim::CounterChips& s) { return s.allReads; });
  }

  // Waits until the monitor has finished `passes` more reads of the board.
  static void WaitForReads(sim::Board& board, uint32_t passes) {
    const uint32_t target = AllReads(board) + passes;
    ASSERT_TRUE(Eventually([&] { return AllReads(board) >= target; }));
  }

  // Takes readings until one is not 1104 (bounded); the status and the reading.
  static std::pair<uint32_t, uint16_t> AwaitReading(uint32_t block, uint32_t counter) {
    uint32_t status = 0;
    uint16_t reading = 0xAAAA;
    Eventually([&] { return (status = CTR_GetPulseWidthMeasurement(0, block, counter, &reading)) != 1104; });
    return {status, reading};
  }
};

TEST_F(PulseWidthTest, BoardWithoutCountersAnswers1349) {
  PlugAndScan(kNoCounters);
  uint16_t reading = 0;
  EXPECT_EQ(CTR_StartMeasuringPulseWidth(0), 1349u);
  EXPECT_FALSE(Dev(0).CtrMonitorThread);
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 1349u);
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 0, &reading), 1349u);
  EXPECT_EQ(CTR_StartMeasuringPulseWidth(7), 2u);  // empty slot
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(32), 1413u);
}

TEST_F(PulseWidthTest, WithoutAMonitorStopAndGetAnswer2AfterTheAddressCheck) {
  CountingBoard();
  uint16_t reading = 0x5555;
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 2u);
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 6, &reading), 487u);
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 2, 0, &reading), 487u);
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 1, 3, &reading), 487u);
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 1, 1, &reading), 2u);
  EXPECT_EQ(reading, 0x5555);
}

// A counter that stopped is handed over once and cleared; one that keeps counting gives 1104.
// Element 4 (block 1, counter 1) is named flat and by block.
TEST_F(PulseWidthTest, AStoppedCountIsHandedOverOnceAndCleared) {
  auto board = CountingBoard();
  for (auto [block, counter] : {std::pair{0u, 4u}, std::pair{1u, 1u}}) {
    SCOPED_TRACE(std::to_string(block) + "/" + std::to_string(counter));
    // Two equal reads, then the counter moves on for good.
    SetCounter(*board, 4, 501, 1, {500, 500});
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
    auto [status, reading] = AwaitReading(block, counter);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(reading, 500);

    WaitForReads(*board, 3);
    reading = 0xAAAA;
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, block, counter, &reading), 1104u);
    EXPECT_EQ(reading, 0);
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 0, &reading), 1104u);  // counting all along
    EXPECT_EQ(reading, 0);
    ASSERT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
  }
  EXPECT_FALSE(Dev(0).CtrMonitorThread);
}

// A counter that stays stopped is recorded again on every pass.
TEST_F(PulseWidthTest, AStillStoppedCountComesBackAfterTheNextPass) {
  auto board = CountingBoard(Driver::WinUSB);
  SetCounter(*board, 2, 700, 0);
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  for (int i = 0; i < 3; ++i) {
    auto [status, reading] = AwaitReading(0, 2);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(reading, 700);
  }
}

// A new start stops the running monitor and begins with nothing recorded.
TEST_F(PulseWidthTest, ARestartBeginsWithNothingRecorded) {
  auto board = CountingBoard();
  SetCounter(*board, 3, 900, 0);
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  WaitForReads(*board, 3);  // 900 is recorded by now
  SetCounter(*board, 3, 1000, 1);
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  uint16_t reading = 0xAAAA;
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 1, 0, &reading), 1104u);
  EXPECT_EQ(reading, 0);
  ASSERT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 2u);
}

TEST_F(PulseWidthTest, AnUnwritableReadingKeepsTheRecordedCount) {
  auto board = CountingBoard();
  SetCounter(*board, 5, 1, 1, {321, 321});
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  WaitForReads(*board, 3);
  ProtectedPage page;
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 1, 2, static_cast<uint16_t*>(page.get())), 998u);
  uint16_t reading = 0;
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 1, 2, &reading), 0u);
  EXPECT_EQ(reading, 321);
}

// A failed or short read is neither compared nor published: after the board stops answering,
// a count taken before is not handed over again from the stale reads.
TEST_F(PulseWidthTest, FailedReadsPublishNothing) {
  struct Case {
    const char* name;
    Fault::Action action;
  };
  for (const Case& c : {Case{"failed", Fault::Action::Fail}, Case{"short", Fault::Action::Short}}) {
    SCOPED_TRACE(c.name);
    auto board = CountingBoard();
    SetCounter(*board, 1, 0, 0, {500, 500});  // then a count that stands at 0: nothing recorded
    // The first two reads arrive, every later one fails (or comes back a byte short).
    board->InjectFault({.match = {.request = 0x25}, .action = c.action, .error = 31, .amount = 1, .skip = 2, .count = 0});
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
    auto [status, reading] = AwaitReading(0, 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(reading, 500);
    ASSERT_TRUE(Eventually([&] { return Controls(*board, 0x25).size() >= 6; }));
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 1, &reading), 1104u);
    ASSERT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
    VORTAQ_CloseDevice(0);
    Bus().Reset();
  }
}

// Only two complete reads in a row are compared: a counter reading 100, then a failed read, then
// 100 and 200 has stood still between no two reads, and nothing is recorded.
TEST_F(PulseWidthTest, AFailedReadSplitsTheReadsAroundItIntoNoPair) {
  auto board = CountingBoard();
  SetCounter(*board, 2, 201, 1, {100, 100, 200});  // a failed read leaves the script as it is
  board->InjectFault({.match = {.request = 0x25}, .action = Fault::Action::Fail, .error = 31, .skip = 1});
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  ASSERT_TRUE(Eventually([&] { return Controls(*board, 0x25).size() >= 6; }));
  uint16_t reading = 0xAAAA;
  EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 2, &reading), 1104u);
  EXPECT_EQ(reading, 0);
}

// While reads fail the monitor pauses between attempts instead of spinning, and it can still
// be stopped once its board has gone.
TEST_F(PulseWidthTest, AGoneBoardIsPolledSlowlyAndTheMonitorStillStops) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    auto board = CountingBoard(driver);
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
    WaitForReads(*board, 2);
    Bus().Unplug(*board);
    // A CyUSB read failure leaves the slot bound, so every attempt reaches the board's log.
    board->ClearLog();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(board->Log().size(), 100u);
    EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
    EXPECT_FALSE(Dev(0).CtrMonitorThread);
    EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), driver == Driver::CyUSB ? 2u : 1617u);
    VORTAQ_CloseDevice(0);
    Bus().Reset();
  }
}

// Start, stop and readings from several threads at once, with the monitor reading all along.
// Bounded in passes and time; ThreadSanitizer checks the locking.
TEST_F(PulseWidthTest, StartStopAndReadingsFromSeveralThreads) {
  auto board = CountingBoard();
  SetCounter(*board, 0, 4242, 0);
  // The first call on a freshly bound slot opens it, alone, as applications must.
  ASSERT_EQ(CTR_StopMeasuringPulseWidth(0), 2u);
  constexpr int kThreads = 4;
  constexpr int kPasses = 300;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kPasses && std::chrono::steady_clock::now() < deadline; ++i) {
        uint16_t reading = 0xAAAA;
        switch (random() % 4) {
          case 0:
            if (CTR_StartMeasuringPulseWidth(0) != 0) ++unexpected;
            break;
          case 1: {
            const uint32_t s = CTR_StopMeasuringPulseWidth(0);
            if (s != 0 && s != 2) ++unexpected;
            break;
          }
          default: {
            const uint32_t s = CTR_GetPulseWidthMeasurement(0, 0, random() % 6, &reading);
            const bool ok = (s == 0 && reading == 4242) || (s == 1104 && reading == 0) || (s == 2 && reading == 0xAAAA);
            if (!ok) ++unexpected;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  const uint32_t last = CTR_StopMeasuringPulseWidth(0);
  EXPECT_TRUE(last == 0 || last == 2);
  EXPECT_FALSE(Dev(0).CtrMonitorThread);
}

}  // namespace
}  // namespace vortaq::test
