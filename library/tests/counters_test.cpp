// The 8254 counter/timers as an application drives them, checked against what reached the
// simulated board; and the divisor search behind the frequency output.
#include <sys/mman.h>

#include <cfenv>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "counters.h"
#include "platform/sim/board_counters.h"
#include "support/sim_fixture.h"

namespace vortaq::test {
namespace {

using sim::Driver;
using sim::Fault;
using sim::LogEntry;

// Products: 0x8001 three blocks at 3 MHz; 0x8006 two blocks at 10 MHz; 0x8020 five blocks at
// 10 MHz with gate selection; 0x8002 no counters.
constexpr uint16_t kThreeBlocks = 0x8001;
constexpr uint16_t kTwoBlocks = 0x8006;
constexpr uint16_t kGateBoard = 0x8020;
constexpr uint16_t kNoCounters = 0x8002;

uint16_t ControlWord(uint32_t counter, uint32_t mode) {
  return static_cast<uint16_t>((counter << 6) | 0x30 | (mode << 1));
}

class CountersTest : public SimTest {
 protected:
  // Plugs a board into slot 0, opens it and clears its log.
  std::shared_ptr<sim::Board> Open(uint16_t pid, Driver driver = Driver::CyUSB) {
    auto board = PlugAndScan(pid, driver);
    uint16_t ignored = 0;
    CTR_8254Read(0, 0, 0, &ignored);  // opens the slot
    board->ClearLog();
    return board;
  }
};

// ---- addressing and encoding

TEST_F(CountersTest, ModeAddressesBlocksCountersAndFlatNumbers) {
  auto board = Open(kTwoBlocks);
  struct Case {
    uint32_t block, counter, mode;
    uint32_t status;
    uint16_t wValue;  // block in the low byte, control word in the high byte
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0x3000},
      {0, 2, 1, 0, 0xB200},
      {0, 3, 0, 0, static_cast<uint16_t>(0x01 | ControlWord(0, 0) << 8)},  // flat 3: block 1, counter 0
      {0, 4, 5, 0, static_cast<uint16_t>(0x01 | ControlWord(1, 5) << 8)},  // flat 4: block 1, counter 1
      {0, 5, 3, 0, 0xB601},                                                 // flat 5: block 1, counter 2
      {1, 0, 2, 0, 0x3401},
      {1, 2, 4, 0, static_cast<uint16_t>(0x01 | ControlWord(2, 4) << 8)},
      {0, 6, 0, 487, 0},           // past the last flat number
      {1, 3, 0, 487, 0},           // no flat numbering once the block is named
      {2, 0, 0, 487, 0},           // no third block
      {0, 0xFFFFFFFF, 0, 487, 0},
      {0xFFFFFFFF, 0, 0, 487, 0},
      {0, 0, 6, 487, 0},           // modes 6 and 7 do not exist
      {0, 0, 7, 487, 0},
      {0, 0, 0xFFFFFFFF, 487, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.block) + " counter " + std::to_string(c.counter) + " mode " +
                 std::to_string(c.mode));
    board->ClearLog();
    EXPECT_EQ(CTR_8254Mode(0, c.block, c.counter, c.mode), c.status);
    auto log = Controls(*board);
    if (c.status != 0) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.requestType, 0x40);
    EXPECT_EQ(log[0].setup.request, 0x21);
    EXPECT_EQ(log[0].setup.value, c.wValue);
    EXPECT_EQ(log[0].setup.index, 0);
    EXPECT_EQ(log[0].setup.length, 0);
  }
  EXPECT_EQ(sim::WithCounters(*board, [](sim::CounterChips& s) { return s.blocks[1][1].mode; }), 5);
}

// Every request of the counter functions, field by field, for one counter named both ways.
TEST_F(CountersTest, RequestsAsTheBoardReceivesThem) {
  auto board = Open(kTwoBlocks);
  uint16_t value = 0;
  uint8_t status = 0;
  uint16_t all[6] = {};
  uint8_t latched[13] = {};
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint8_t requestType, request;
    uint16_t wValue, wIndex, length;
  };
  const Case cases[] = {
      {"Load named", [&] { return CTR_8254Load(0, 1, 2, 1000); }, 0x40, 0x22, 0x8001, 1000, 0},
      {"Load flat", [&] { return CTR_8254Load(0, 0, 5, 1000); }, 0x40, 0x22, 0x8001, 1000, 0},
      {"Load block 0", [&] { return CTR_8254Load(0, 0, 1, 0xFFFF); }, 0x40, 0x22, 0x4000, 0xFFFF, 0},
      {"ModeLoad", [&] { return CTR_8254ModeLoad(0, 0, 4, 2, 0x1234); }, 0x40, 0x23, 0x7401, 0x1234, 0},
      {"ReadModeLoad", [&] { return CTR_8254ReadModeLoad(0, 1, 0, 5, 7, &value); }, 0xC0, 0x23, 0x3A01, 7, 2},
      {"Read", [&] { return CTR_8254Read(0, 0, 5, &value); }, 0xC0, 0x20, 0x0201, 0, 2},
      {"ReadStatus", [&] { return CTR_8254ReadStatus(0, 1, 1, &value, &status); }, 0xC0, 0x20, 0x0101, 0, 3},
      {"ReadAll", [&] { return CTR_8254ReadAll(0, all); }, 0xC0, 0x25, 0, 0, 12},
      {"ReadLatched", [&] { return CTR_8254ReadLatched(0, latched); }, 0xC0, 0x26, 0, 0, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board->ClearLog();
    EXPECT_EQ(c.call(), 0u);
    auto log = Controls(*board);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.requestType, c.requestType);
    EXPECT_EQ(log[0].setup.request, c.request);
    EXPECT_EQ(log[0].setup.value, c.wValue);
    EXPECT_EQ(log[0].setup.index, c.wIndex);
    EXPECT_EQ(log[0].setup.length, c.length);
  }
}

// Boards without counters answer 1349 to everything, boards without gate selection to the
// four gate functions, and a counter the board lacks 487, all before anything is sent.
TEST_F(CountersTest, CapabilityAndAddressChecksSendNothing) {
  auto noCounters = PlugAndScan(kNoCounters);   // slot 0
  auto noGates = PlugAndScan(kThreeBlocks);     // slot 1: nine counters, no gate selection
  uint16_t value = 0;
  uint8_t bytes[64] = {};
  uint16_t counts[32] = {};
  double hz = 1000;
  struct Case {
    const char* name;
    std::function<uint32_t(uint32_t slot)> call;
    uint32_t withoutGates;  // the status on slot 1
  };
  const Case cases[] = {
      {"Mode", [&](uint32_t d) { return CTR_8254Mode(d, 0, 9, 0); }, 487},
      {"Load", [&](uint32_t d) { return CTR_8254Load(d, 3, 0, 1); }, 487},
      {"ModeLoad", [&](uint32_t d) { return CTR_8254ModeLoad(d, 0, 0, 6, 1); }, 487},
      {"ReadModeLoad", [&](uint32_t d) { return CTR_8254ReadModeLoad(d, 1, 3, 0, 1, &value); }, 487},
      {"Read", [&](uint32_t d) { return CTR_8254Read(d, 0, 9, &value); }, 487},
      {"ReadStatus", [&](uint32_t d) { return CTR_8254ReadStatus(d, 0, 9, &value, bytes); }, 487},
      {"StartOutputFreq", [&](uint32_t d) { return CTR_StartOutputFreq(d, 3, &hz); }, 487},
      {"SelectGate", [&](uint32_t d) { return CTR_8254SelectGate(d, 0); }, 1349},
      {"SetWaitGates", [&](uint32_t d) { return CTR_SetWaitGates(d, 0, 0); }, 1349},
      {"WaitForGate", [&](uint32_t d) { return CTR_WaitForGate(d, 0, bytes); }, 1349},
      {"EndWaitGates", [&](uint32_t d) { return CTR_EndWaitGates(d); }, 1349},
      {"ReadAll", [&](uint32_t d) { return CTR_8254ReadAll(d, counts); }, 0},
      {"ReadLatched", [&](uint32_t d) { return CTR_8254ReadLatched(d, bytes); }, 0},
  };
  CTR_8254ReadAll(0, counts);  // opens both slots
  CTR_8254ReadAll(1, counts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    noCounters->ClearLog();
    noGates->ClearLog();
    EXPECT_EQ(c.call(0), 1349u);
    EXPECT_TRUE(noCounters->Log().empty());
    EXPECT_EQ(c.call(1), c.withoutGates);
    if (c.withoutGates != 0) {
      EXPECT_TRUE(noGates->Log().empty());
    }
  }
}

TEST_F(CountersTest, GateRangesFollowTheNumberOfCounters) {
  auto board = Open(kGateBoard);  // five blocks: gates 0-14
  uint8_t content[2] = {};
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t status;
    uint8_t request;
    uint16_t wValue, wIndex;
  };
  const Case cases[] = {
      {"SelectGate 14", [] { return CTR_8254SelectGate(0, 14); }, 0, 0x24, 14, 0},
      {"SelectGate 15", [] { return CTR_8254SelectGate(0, 15); }, 487, 0, 0, 0},
      {"SelectGate 0x10000", [] { return CTR_8254SelectGate(0, 0x10000); }, 487, 0, 0, 0},
      {"SetWaitGates 1 2", [] { return CTR_SetWaitGates(0, 1, 2); }, 0, 0x27, 0, 0x0201},
      {"SetWaitGates 14 14", [] { return CTR_SetWaitGates(0, 14, 14); }, 0, 0x27, 0, 0x0E0E},
      {"SetWaitGates 14 15", [] { return CTR_SetWaitGates(0, 14, 15); }, 487, 0, 0, 0},
      {"SetWaitGates 15 0", [] { return CTR_SetWaitGates(0, 15, 0); }, 487, 0, 0, 0},
      {"EndWaitGates", [] { return CTR_EndWaitGates(0); }, 0, 0x29, 0, 0},
      {"WaitForGate 2", [&] { return CTR_WaitForGate(0, 2, content); }, 487, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board->ClearLog();
    EXPECT_EQ(c.call(), c.status);
    auto log = board->Log();
    if (c.status != 0) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.requestType, 0x40);
    EXPECT_EQ(log[0].setup.request, c.request);
    EXPECT_EQ(log[0].setup.value, c.wValue);
    EXPECT_EQ(log[0].setup.index, c.wIndex);
  }
  sim::WithCounters(*board, [](sim::CounterChips& s) {
    EXPECT_EQ(s.selectedGate, 14);
    EXPECT_FALSE(s.waiting);  // ended by the last request
  });
}

TEST_F(CountersTest, DeviceIndexStatusesComeFirst) {
  uint16_t value = 0;
  EXPECT_EQ(CTR_8254Read(32, 0, 0, &value), 1413u);
  EXPECT_EQ(CTR_8254Mode(7, 0, 0, 0), 2u);  // empty slot
  EXPECT_EQ(CTR_8254Mode(VORTAQ_FIRST_DEVICE_INDEX, 0, 0, 6), 2u);
  auto board = PlugAndScan(kTwoBlocks);
  EXPECT_EQ(CTR_8254Mode(VORTAQ_ONLY_DEVICE_INDEX, 0, 5, 3), 0u);
  EXPECT_EQ(Controls(*board, 0x21).at(0).setup.value, 0xB601);
}

// ---- what comes back

TEST_F(CountersTest, ReadsReturnTheBoardsCounts) {
  auto board = Open(kThreeBlocks, Driver::WinUSB);
  sim::WithCounters(*board, [](sim::CounterChips& s) {
    for (uint32_t b = 0; b < 3; ++b)
      for (uint32_t c = 0; c < 3; ++c) s.blocks[b][c].count = static_cast<uint16_t>(0x1100 * b + 0x11 * c + 1);
    s.blocks[2][1].script = {0xBEEF};
    s.latchedExtra = 0x5A;
  });
  uint16_t value = 0;
  ASSERT_EQ(CTR_8254Read(0, 0, 7, &value), 0u);  // flat 7: block 2, counter 1, scripted
  EXPECT_EQ(value, 0xBEEF);
  ASSERT_EQ(CTR_8254Read(0, 2, 1, &value), 0u);  // the script is used up: the count again
  EXPECT_EQ(value, 0x2212);

  uint16_t all[10];
  std::fill(std::begin(all), std::end(all), 0xAAAA);
  ASSERT_EQ(CTR_8254ReadAll(0, all), 0u);
  for (uint32_t i = 0; i < 9; ++i) {
    const auto expected = static_cast<uint16_t>(0x1100 * (i / 3) + 0x11 * (i % 3) + 1);
    EXPECT_EQ(all[i], expected) << "element " << i;
  }
  EXPECT_EQ(all[9], 0xAAAA);  // exactly 18 bytes

  uint8_t latched[20];
  std::fill(std::begin(latched), std::end(latched), 0xAA);
  ASSERT_EQ(CTR_8254ReadLatched(0, latched), 0u);
  EXPECT_EQ(latched[0], 0x01);
  EXPECT_EQ(latched[1], 0x00);
  EXPECT_EQ(latched[17], 0x22);  // block 2 counter 2: 0x2223, high byte
  EXPECT_EQ(latched[18], 0x5A);  // the board's extra byte
  EXPECT_EQ(latched[19], 0xAA);  // exactly 19 bytes
  EXPECT_EQ(Controls(*board, 0x25).at(0).setup.length, 18);
  EXPECT_EQ(Controls(*board, 0x26).at(0).setup.length, 19);
}

TEST_F(CountersTest, ModeLoadAndReadBack) {
  auto board = Open(kTwoBlocks);
  ASSERT_EQ(CTR_8254ModeLoad(0, 1, 2, 3, 40000), 0u);
  uint16_t value = 0;
  uint8_t status = 0xFF;
  ASSERT_EQ(CTR_8254ReadStatus(0, 0, 5, &value, &status), 0u);
  EXPECT_EQ(value, 40000);
  EXPECT_EQ(status, 0x80 | 0x30 | (3 << 1));  // OUT high, count loaded, low/high access, mode 3

  ASSERT_EQ(CTR_8254Mode(0, 1, 2, 0), 0u);  // a new control word waits for a count
  ASSERT_EQ(CTR_8254ReadStatus(0, 1, 2, &value, &status), 0u);
  EXPECT_EQ(status, 0x40 | 0x30);  // OUT low in mode 0, null count

  ASSERT_EQ(CTR_8254ReadModeLoad(0, 0, 1, 4, 1234, &value), 0u);
  EXPECT_EQ(value, 1234);  // the board answers with the counter's count after the load
  sim::WithCounters(*board, [](sim::CounterChips& s) {
    EXPECT_EQ(s.blocks[0][1].mode, 4);
    EXPECT_EQ(s.blocks[0][1].load, 1234);
  });
}

TEST_F(CountersTest, ShortReadsLeaveTheRestOfTheCallersBuffer) {
  auto board = Open(kTwoBlocks);
  board->InjectFault({.match = {.request = 0x25}, .action = Fault::Action::Short, .amount = 3});
  uint16_t all[6];
  std::fill(std::begin(all), std::end(all), 0xAAAA);
  EXPECT_EQ(CTR_8254ReadAll(0, all), 0u);
  EXPECT_EQ(all[3], 0);       // 9 of 12 bytes arrived
  EXPECT_EQ(all[4], 0xAA00);  // the low byte of element 4 was written, its high byte was not
  EXPECT_EQ(all[5], 0xAAAA);
}

// The status read hands out nothing unless the whole reply arrived.
TEST_F(CountersTest, ReadStatusCopiesNothingAfterAFailedOrShortRead) {
  struct Case {
    const char* name;
    Fault fault;
    uint32_t status;
  };
  const Case cases[] = {
      {"failed", {.match = {.request = 0x20}, .action = Fault::Action::Fail, .error = 31}, 31},
      {"short by one", {.match = {.request = 0x20}, .action = Fault::Action::Short, .amount = 1}, 38},
      {"empty", {.match = {.request = 0x20}, .action = Fault::Action::Short, .amount = 3}, 38},
  };
  // Slot 0 through CyUSB, slot 1 through WinUSB.
  for (auto driver : {Driver::CyUSB, Driver::WinUSB}) {
    auto board = PlugAndScan(kTwoBlocks, driver);
    const uint32_t slot = driver == Driver::CyUSB ? 0 : 1;
    sim::WithCounters(*board, [](sim::CounterChips& s) { s.blocks[0][0].count = 0x1234; });
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (slot == 0 ? " CyUSB" : " WinUSB"));
      board->InjectFault(c.fault);
      uint16_t value = 0xAAAA;
      uint8_t status = 0xAA;
      EXPECT_EQ(CTR_8254ReadStatus(slot, 0, 0, &value, &status), c.status);
      EXPECT_EQ(value, 0xAAAA);
      EXPECT_EQ(status, 0xAA);
    }
  }
}

TEST_F(CountersTest, UnwritableCallerVariablesAnswer998) {
  auto board = Open(kTwoBlocks);
  ProtectedPage page;
  uint16_t value = 0;
  uint8_t status = 0;
  EXPECT_EQ(CTR_8254Read(0, 0, 0, static_cast<uint16_t*>(page.get())), 998u);
  EXPECT_EQ(CTR_8254ReadStatus(0, 0, 0, static_cast<uint16_t*>(page.get()), &status), 998u);
  EXPECT_EQ(CTR_8254ReadStatus(0, 0, 0, &value, static_cast<uint8_t*>(page.get())), 998u);
  EXPECT_EQ(CTR_8254ReadAll(0, static_cast<uint16_t*>(page.get())), 998u);
  EXPECT_EQ(CTR_8254ReadStatus(0, 0, 0, nullptr, &status), 998u);

  // *pHz is read before anything is sent and written back before the counts go out.
  board->ClearLog();
  EXPECT_EQ(CTR_StartOutputFreq(0, 0, static_cast<double*>(page.get())), 998u);
  void* rate = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(rate, MAP_FAILED);
  *static_cast<double*>(rate) = 1000;
  ASSERT_EQ(mprotect(rate, 4096, PROT_READ), 0);
  EXPECT_EQ(CTR_StartOutputFreq(0, 0, static_cast<double*>(rate)), 998u);
  munmap(rate, 4096);
  EXPECT_TRUE(board->Log().empty());
}

// ---- gate waits

class GateWaitTest : public CountersTest, public ::testing::WithParamInterface<Driver> {};

INSTANTIATE_TEST_SUITE_P(BothDrivers, GateWaitTest, ::testing::Values(Driver::CyUSB, Driver::WinUSB),
                         [](const auto& info) { return info.param == Driver::CyUSB ? "CyUSB" : "WinUSB"; });

TEST_P(GateWaitTest, WaitReturnsTheGateEventOfItsPipe) {
  auto board = Open(kGateBoard, GetParam());
  Bus().SetReadTimeoutMs(5000);  // a lost event fails the wait instead of hanging the test
  ASSERT_EQ(CTR_SetWaitGates(0, 3, 4), 0u);
  for (uint8_t gate : {0, 1}) {
    SCOPED_TRACE(gate);
    board->ClearLog();
    uint8_t content[2] = {};
    auto wait = std::async(std::launch::async, [&] { return CTR_WaitForGate(0, gate, content); });
    // The wait is under way before the board reports the event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (board->WaitingReads() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(board->WaitingReads(), 1u);
    ASSERT_TRUE(sim::ReleaseGate(*board, gate, {static_cast<uint8_t>(0x10 + gate), 0x7F}));
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(wait.get(), 0u);
    EXPECT_EQ(content[0], 0x10 + gate);
    EXPECT_EQ(content[1], 0x7F);
    auto log = board->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, LogEntry::Kind::BulkIn);
    EXPECT_EQ(log[0].endpoint, gate == 0 ? 0x82 : 0x86);
    EXPECT_EQ(log[0].requested, 2u);
  }
  ASSERT_EQ(CTR_EndWaitGates(0), 0u);
  EXPECT_FALSE(sim::ReleaseGate(*board, 0, {1, 2}));  // the board reports no event after the end
}

// ---- frequency output and the divisor search

struct SearchCase {
  double root, hz;
  uint16_t divisorA, divisorB;
  double given;
};

TEST(FindClockDivisors, ChoosesTheClosestCascade) {
  const double kLowest = 10e6 / (65535.0 * 65535.0);
  const SearchCase cases[] = {
      {10e6, 1000, 100, 100, 1000},                        // exact on the first candidate
      {10e6, 1, 3200, 3125, 1},
      {10e6, 7, 18797, 76, 10e6 / 1428572.0},              // 6.99999720000112
      {10e6, 3e6, 2, 2, 2.5e6},                            // 4 x Hz reaches the root clock
      {10e6, 2.5e6, 2, 2, 2.5e6},
      {10e6, std::numeric_limits<double>::infinity(), 2, 2, 2.5e6},
      {3e6, 44100, 17, 4, 3e6 / 68.0},                     // 44117.647...
      {3e6, 1000, 60, 50, 1000},
      // 17 x 4 and 34 x 2 give the same error: the earlier, larger second divisor stays.
      // Likewise 12 x 10 against 15 x 8, 20 x 6, ... for a wanted division of 120.4.
      {10e6, 10e6 / 120.4, 12, 10, 10e6 / 120.0},
      // The square root of 6.25 is 2.5, rounded to the even 2 (rounding away would give 2 x 3).
      {10e6, 1.6e6, 3, 2, 10e6 / 6.0},
      {10e6, kLowest, 65535, 65535, kLowest},              // the lowest frequency the counts reach
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.root) + " / " + std::to_string(c.hz));
    double hz = c.hz;
    uint16_t a = 0, b = 0;
    ASSERT_EQ(FindClockDivisors(hz, a, b, c.root), 0u);
    EXPECT_EQ(a, c.divisorA);
    EXPECT_EQ(b, c.divisorB);
    EXPECT_EQ(hz, c.given);
  }
  double hz = 7;
  uint16_t a = 0, b = 0;
  ASSERT_EQ(FindClockDivisors(hz, a, b, 10e6), 0u);
  EXPECT_EQ(hz, 6.99999720000112);
}

TEST(FindClockDivisors, RefusesWhatNoTwoCountsGive) {
  const double cases[] = {
      0.0,
      -0.0,
      -1000,
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      10e6 / (65535.0 * 65536.0),  // a second count of 65536 would be needed
      1e-3,
      1e-300,                                 // the square root no longer fits 64 bits
      std::numeric_limits<double>::denorm_min(),  // the division overflows
  };
  for (double wanted : cases) {
    SCOPED_TRACE(wanted);
    double hz = wanted;
    uint16_t a = 0x1111, b = 0x2222;
    EXPECT_EQ(FindClockDivisors(hz, a, b, 10e6), 13u);
    EXPECT_TRUE(std::isnan(wanted) ? std::isnan(hz) : hz == wanted);
    EXPECT_EQ(a, 0x1111);
    EXPECT_EQ(b, 0x2222);
  }
}

// The application's rounding mode neither changes the search nor is lost by it.
TEST(FindClockDivisors, RoundsHalvesToEvenWhateverTheCallersRoundingMode) {
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    double hz = 1.6e6;
    uint16_t a = 0, b = 0;
    const uint32_t status = FindClockDivisors(hz, a, b, 10e6);
    const int after = std::fegetround();
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(after, mode);
  }
}

class OutputFreqTest : public CountersTest {
 protected:
  void SetUp() override {
    CountersTest::SetUp();
    board_ = Open(kTwoBlocks);  // 10 MHz
  }
  // The counts sent to counters 1 and 2 of `block`, as (mode-and-load request) pairs.
  void ExpectCascade(const std::vector<LogEntry>& log, uint8_t block, uint16_t rate, uint16_t square) {
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.request, 0x23);
    EXPECT_EQ(log[0].setup.value, block | ControlWord(1, 2) << 8);
    EXPECT_EQ(log[0].setup.index, rate);
    EXPECT_EQ(log[1].setup.request, 0x23);
    EXPECT_EQ(log[1].setup.value, block | ControlWord(2, 3) << 8);
    EXPECT_EQ(log[1].setup.index, square);
  }
  std::shared_ptr<sim::Board> board_;
};

TEST_F(OutputFreqTest, ProgramsTheCascadeAndWritesBackTheFrequencySet) {
  double hz = 7;
  ASSERT_EQ(CTR_StartOutputFreq(0, 1, &hz), 0u);
  EXPECT_EQ(hz, 6.99999720000112);
  ExpectCascade(Controls(*board_), 1, 18797, 76);
  sim::WithCounters(*board_, [](sim::CounterChips& s) {
    EXPECT_EQ(s.blocks[1][1].mode, 2);
    EXPECT_EQ(s.blocks[1][1].load, 18797);
    EXPECT_EQ(s.blocks[1][2].mode, 3);
    EXPECT_EQ(s.blocks[1][2].load, 76);
  });

  // A quarter of the root clock or more, infinity too, is clamped to a quarter.
  for (const double fast : {3e6, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(fast);
    board_->ClearLog();
    hz = fast;
    ASSERT_EQ(CTR_StartOutputFreq(0, 0, &hz), 0u);
    EXPECT_EQ(hz, 2.5e6);
    ExpectCascade(Controls(*board_), 0, 2, 2);
  }
}

TEST_F(OutputFreqTest, ARateNotAboveZeroStopsTheOutput) {
  for (double stop : {0.0, -5.0, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(stop);
    board_->ClearLog();
    double hz = stop;
    ASSERT_EQ(CTR_StartOutputFreq(0, 1, &hz), 0u);
    EXPECT_TRUE(std::isnan(stop) ? std::isnan(hz) : hz == stop);
    auto log = Controls(*board_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.request, 0x21);
    EXPECT_EQ(log[0].setup.value, 0x01 | ControlWord(1, 2) << 8);
    EXPECT_EQ(log[1].setup.request, 0x21);
    EXPECT_EQ(log[1].setup.value, 0x01 | ControlWord(2, 3) << 8);
  }
}

TEST_F(OutputFreqTest, RefusalsSendNothingAndLeaveTheRate) {
  struct Case {
    uint32_t block;
    bool nullRate;
    double hz;
    uint32_t status;
  };
  const Case cases[] = {
      {2, false, 1000, 487},  // no third block
      {3, false, 1000, 487},  // and no flat numbering of blocks
      {0, true, 1000, 87},
      {0, false, 10e6 / (65535.0 * 65536.0), 13},
      {0, false, 1e-300, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    board_->ClearLog();
    double hz = c.hz;
    EXPECT_EQ(CTR_StartOutputFreq(0, c.block, c.nullRate ? nullptr : &hz), c.status);
    EXPECT_EQ(hz, c.hz);
    EXPECT_TRUE(board_->Log().empty());
  }
}

// The first request that fails decides, and nothing more is sent: a frequency (or a stop)
// that did not reach both counters is never reported as set.
TEST_F(OutputFreqTest, TheFirstFailingRequestEndsTheCall) {
  struct Case {
    const char* name;
    double hz;
    uint8_t request;
    uint32_t skip;  // requests let through before the failing one
    size_t sent;
  };
  const Case cases[] = {
      {"start, first count", 1000, 0x23, 0, 1},
      {"start, second count", 1000, 0x23, 1, 2},
      {"stop, first mode", 0, 0x21, 0, 1},
      {"stop, second mode", 0, 0x21, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board_->ClearLog();
    board_->ClearFaults();
    board_->InjectFault({.match = {.request = c.request}, .action = Fault::Action::Fail, .error = 31, .skip = c.skip});
    double hz = c.hz;
    EXPECT_EQ(CTR_StartOutputFreq(0, 0, &hz), 31u);
    auto log = Controls(*board_);
    EXPECT_EQ(log.size(), c.sent);
    EXPECT_EQ(log.back().error, 31u);
  }
}

}  // namespace
}  // namespace vortaq::test
