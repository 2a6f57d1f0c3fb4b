// The extension family as an application sees it: the sync request and what it writes back,
// the extension debounce, the range limits in the EEPROM, and the snapshot loop of
// DIO_ZEL_ReadAllString.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dio_fixture.h"
#include "platform/sim/board_extension.h"
#include "support/checks.h"

namespace vortaq::test {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::Fault;

constexpr uint16_t kSyncAndDebounce = 0x8001;  // 4 digital bytes, custom clocks, debounce
constexpr uint16_t kSyncOnly = 0x8004;         // custom clocks, no debounce
constexpr uint16_t kPlainDigital = 0x8002;     // neither
constexpr uint16_t kTwoBytes = 0x8030;         // 2 digital bytes
constexpr uint16_t kNoDigital = 0x4003;
constexpr uint8_t kSync = 0xC4;
constexpr uint8_t kDebounce = 0x18;
constexpr uint8_t kEEPROM = 0xA2;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class ExtensionTest : public DigitalBoardTest {
 protected:
  static sim::ExtensionState State(sim::Board& board) {
    return With<sim::ExtensionState>(board, [](sim::ExtensionState& s) { return s; });
  }
  static void SetInputs(sim::Board& board, Bytes inputs) {
    With<sim::DigitalLines>(board, [&](sim::DigitalLines& d) {
      d.inputs = std::move(inputs);
      return 0;
    });
  }
};

// The rate becomes 3000 / d and each value n thirds; the rounding is half to even whatever the
// caller's mode: 3000 / 1200 = 2.5 gives d 2, 3 x 1.5 = 4.5 gives 4 and 3 x 3.5 = 10.5 gives 10,
// where rounding half away would give 3, 5 and 11. Values below 0 are held to 0.
TEST_F(ExtensionTest, SyncQuantisesAndWritesBack) {
  struct Case {
    std::string name;
    double in[4];   // rate, A, B, C
    uint16_t value;
    uint16_t index;
    double out[4];
  };
  const std::vector<Case> cases = {
      {"100 Hz", {100, 1, 2, 0.5}, 0x031E, 0x0206, {100, 1, 2, 0.6666666666666666}},
      {"just above the slowest rate", {11.75, 0, 0, 0}, 0x00FF, 0, {11.764705882352942, 0, 0, 0}},
      {"the slowest rate itself", {11.741682974559687, 0, 0, 0}, 0x00FF, 0, {11.764705882352942, 0, 0, 0}},
      {"below the slowest rate: all zero", {11.7, 1, 2, 3}, 0, 0, {0, 0, 0, 0}},
      {"negative rate: all zero", {-5, 1, 2, 3}, 0, 0, {0, 0, 0, 0}},
      {"above 3000 Hz", {5000, 0, 0, 0}, 0x0001, 0, {3000, 0, 0, 0}},
      {"a value held to 255 thirds", {3000, 100, 0, 0}, 0xFF01, 0, {3000, 85, 0, 0}},
      {"halves to even", {1200, 1.5, 3.5, 0}, 0x0402, 0x000A, {1500, 1.3333333333333333, 3.333333333333333, 0}},
      {"negative values held to 0", {3000, -1, -0.1, -1e300}, 0x0001, 0, {3000, 0, 0, 0}},
  };
  auto board = Open(kSyncAndDebounce);
  UnderEveryRoundingMode([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      board->ClearLog();
      double v[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
      EXPECT_EQ(DIO_ZEL_DoSync(0, &v[0], &v[1], &v[2], &v[3]), 0u);
      const auto log = Controls(*board);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(SetupFields(log[0].setup), SetupFields({0x40, kSync, c.value, c.index, 0}));
      for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.out[i]) << "double " << i;
    }
  });
  const sim::ExtensionState s = State(*board);
  EXPECT_TRUE(s.synced);
  EXPECT_EQ(s.syncDivisor, 1);
}

TEST_F(ExtensionTest, SyncRefusesValuesThatAreNotNumbers) {
  const double cases[][4] = {{kNaN, 0, 0, 0}, {kInf, 0, 0, 0}, {-kInf, 0, 0, 0}, {100, kNaN, 0, 0},
                             {100, 0, kInf, 0}, {100, 0, 0, -kInf}, {11.7, 0, 0, kNaN}};
  auto board = Open(kSyncAndDebounce);
  for (const auto& c : cases) {
    double v[4] = {c[0], c[1], c[2], c[3]};
    EXPECT_EQ(DIO_ZEL_DoSync(0, &v[0], &v[1], &v[2], &v[3]), ERROR_INVALID_PARAMETER);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(c[i]) ? std::isnan(v[i]) : v[i] == c[i]);
  }
  EXPECT_TRUE(Controls(*board).empty());
}

// The capability is tested before any argument is used; the doubles' own faults end the call
// through the fault barrier with nothing sent.
TEST_F(ExtensionTest, SyncCapabilityAndBadPointers) {
  auto board = Open(kPlainDigital);
  EXPECT_EQ(DIO_ZEL_DoSync(0, nullptr, nullptr, nullptr, nullptr), ERROR_BAD_TOKEN_TYPE);
  board = Reopen(kSyncOnly);
  ProtectedPage readOnly(ProtectedPage::ReadOnly);
  double rate = 100, a = 1, b = 1;
  EXPECT_EQ(DIO_ZEL_DoSync(0, &rate, &a, &b, nullptr), ERROR_INTERNAL_ERROR);
  EXPECT_EQ(DIO_ZEL_DoSync(0, static_cast<double*>(readOnly.get()), &a, &b, &a), ERROR_INTERNAL_ERROR);
  EXPECT_TRUE(Controls(*board).empty());
}

TEST_F(ExtensionTest, DebounceSetSendsTheLow16Bits) {
  auto board = Open(kSyncAndDebounce);
  EXPECT_EQ(DIO_ZEL_DebounceSet(0, 0x12345), 0u);
  const auto log = Controls(*board);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(SetupFields(log[0].setup), SetupFields({0x40, kDebounce, 0x2345, 0x0100, 0}));
  EXPECT_EQ(State(*board).debounceCounts, 0x2345);
}

// Two blocks of DIOBytes: the debounced levels, then the lines that changed since the last read.
TEST_F(ExtensionTest, DebounceReadAll) {
  auto board = Open(kSyncAndDebounce);
  SetInputs(*board, {0x01, 0x02, 0x04, 0x08});
  Bytes state(8, 0xEE);
  EXPECT_EQ(DIO_ZEL_DebounceReadAll(0, state.data()), 0u);
  EXPECT_EQ(state, (Bytes{0x01, 0x02, 0x04, 0x08, 0x01, 0x02, 0x04, 0x08}));
  SetInputs(*board, {0x01, 0x03, 0x04, 0x08});
  EXPECT_EQ(DIO_ZEL_DebounceReadAll(0, state.data()), 0u);
  EXPECT_EQ(state, (Bytes{0x01, 0x03, 0x04, 0x08, 0x00, 0x01, 0x00, 0x00}));
  const auto log = Controls(*board);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(SetupFields(log[0].setup), SetupFields({0xC0, kDebounce, 0, 0x0101, 8}));

  // A short reply writes nothing: not even the bytes that came.
  SetInputs(*board, {0x10, 0x20, 0x30, 0x40});
  board->InjectFault({.match = {.request = kDebounce}, .action = Fault::Action::Short, .amount = 1});
  const Bytes before = state;
  EXPECT_EQ(DIO_ZEL_DebounceReadAll(0, state.data()), ERROR_HANDLE_EOF);
  EXPECT_EQ(state, before);
  ProtectedPage none;
  board->ClearLog();
  EXPECT_EQ(DIO_ZEL_DebounceReadAll(0, none.get()), ERROR_NOACCESS);
  EXPECT_TRUE(Controls(*board).empty());
  ProtectedPage readOnly(ProtectedPage::ReadOnly);
  EXPECT_EQ(DIO_ZEL_DebounceReadAll(0, readOnly.get()), ERROR_NOACCESS);
  EXPECT_EQ(Controls(*board).size(), 1u) << "a buffer that can be read is written after the read";
}

TEST_F(ExtensionTest, DebounceNeedsDigitalBytesAndTheFeature) {
  Bytes state(8);
  for (uint16_t pid : {kSyncOnly, kPlainDigital, kNoDigital}) {
    SCOPED_TRACE(pid);
    auto board = Reopen(pid);
    EXPECT_EQ(DIO_ZEL_DebounceSet(0, 5), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DIO_ZEL_DebounceReadAll(0, state.data()), ERROR_BAD_TOKEN_TYPE);
    EXPECT_TRUE(Controls(*board).empty());
  }
}

// Any board takes the record: a flag byte and the 32 limit bytes at EEPROM 0x1D00. Clearing
// writes the flag alone.
TEST_F(ExtensionTest, RangeLimitsInTheEeprom) {
  auto board = Open(kPlainDigital);
  Bytes limits(32);
  for (std::size_t i = 0; i < limits.size(); ++i) limits[i] = static_cast<uint8_t>(0xC0 + i);
  EXPECT_EQ(DAC_ZEL_SetRangeLimits(0, limits.data()), 0u);
  EXPECT_EQ(DAC_ZEL_ClearRangeLimits(0), 0u);
  const auto log = Controls(*board);
  ASSERT_EQ(log.size(), 2u);
  Bytes record = {0x01};
  record.insert(record.end(), limits.begin(), limits.end());
  EXPECT_EQ(SetupFields(log[0].setup), SetupFields({0x40, kEEPROM, 0x1D00, 0, 33}));
  EXPECT_EQ(SetupFields(log[1].setup), SetupFields({0x40, kEEPROM, 0x1D00, 0, 1}));
  EXPECT_EQ(log[0].data, record);
  EXPECT_EQ(log[1].data, Bytes{0x00});
  std::lock_guard<std::mutex> lock(board->Mutex());
  const Bytes& eeprom = board->Eeprom();
  record[0] = 0x00;
  EXPECT_EQ(Bytes(eeprom.begin() + 0x1D00, eeprom.begin() + 0x1D21), record);
}

// The limits are copied before the device index is looked at.
TEST_F(ExtensionTest, RangeLimitsThatCannotBeRead) {
  auto board = Open(kPlainDigital);
  ProtectedPage none;
  EXPECT_EQ(DAC_ZEL_SetRangeLimits(0, none.get()), ERROR_NOACCESS);
  EXPECT_EQ(DAC_ZEL_SetRangeLimits(32, none.get()), ERROR_NOACCESS);
  EXPECT_TRUE(Controls(*board).empty());
}

class ReadAllStringTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    board_ = Open(kTwoBytes);
    SetInputs(*board_, {0x5A, 0xA5});
  }
  std::shared_ptr<sim::Board> board_;
};

// Whole snapshots of 2 bytes while the room holds another; the room left is not written.
TEST_F(ReadAllStringTest, WholeSnapshots) {
  const struct {
    uint32_t room;
    std::size_t reads;
  } cases[] = {{5, 2}, {4, 2}, {1, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    board_->ClearLog();
    Bytes buf(6, 0xEE);
    uint32_t size = c.room;
    EXPECT_EQ(DIO_ZEL_ReadAllString(0, buf.data(), &size), 0u);
    EXPECT_EQ(size, 2 * c.reads);
    const auto log = Controls(*board_);
    ASSERT_EQ(log.size(), c.reads);
    for (const sim::LogEntry& e : log) EXPECT_EQ(SetupFields(e.setup), SetupFields({0xC0, 0x11, 0, 0, 2}));
    for (std::size_t i = 0; i < buf.size(); ++i)
      EXPECT_EQ(buf[i], i < 2 * c.reads ? (i % 2 == 0 ? 0x5A : 0xA5) : 0xEE) << i;
  }
}

// A short reply ends the reads with status 0 and is not counted; a failed read answers its
// status with the snapshots before it counted.
TEST_F(ReadAllStringTest, ShortOrFailedRead) {
  const struct {
    std::string name;
    Fault::Action action;
    uint32_t status;
  } cases[] = {{"short", Fault::Action::Short, 0}, {"failed", Fault::Action::Fail, 121}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_->InjectFault({.match = {.request = 0x11}, .action = c.action, .error = 121, .amount = 1, .skip = 1});
    Bytes buf(8);
    uint32_t size = 8;
    EXPECT_EQ(DIO_ZEL_ReadAllString(0, buf.data(), &size), c.status);
    EXPECT_EQ(size, 2u);
    board_->ClearFaults();
  }
}

// Failures before the first read report 0 bytes, also through a size pointer that could have
// been left alone; a fault on the size pointer itself ends the call with nothing written there.
TEST_F(ReadAllStringTest, FailuresBeforeTheReads) {
  Bytes buf(4, 0xEE);
  uint32_t size = 4;
  EXPECT_EQ(DIO_ZEL_ReadAllString(7, buf.data(), &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(size, 0u);

  ProtectedPage none;
  size = 4;
  EXPECT_EQ(DIO_ZEL_ReadAllString(0, none.get(), &size), ERROR_NOACCESS);
  EXPECT_EQ(size, 0u);

  board_->ClearLog();
  EXPECT_EQ(DIO_ZEL_ReadAllString(0, buf.data(), static_cast<uint32_t*>(none.get())), ERROR_INTERNAL_ERROR);
  EXPECT_TRUE(Controls(*board_).empty());

  // Read-only: the room is read, but the count cannot be reported.
  ProtectedPage readOnly(ProtectedPage::ReadOnly);
  EXPECT_EQ(DIO_ZEL_ReadAllString(0, buf.data(), static_cast<uint32_t*>(readOnly.get())), ERROR_INTERNAL_ERROR);

  auto board = Reopen(kNoDigital);
  size = 4;
  EXPECT_EQ(DIO_ZEL_ReadAllString(0, buf.data(), &size), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(Controls(*board).empty());
}

}  // namespace
}  // namespace vortaq::test
