// The firmware-2 features as an application sees them: the gate, every request byte for byte
// and what the board keeps of it, the size limits and the images, caller buffers that cannot be
// read or written, the defaults table's read-back, the tick-rate rounding and the latch reads.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dio_fixture.h"
#include "platform/sim/board_fw2.h"
#include "support/checks.h"

namespace vortaq::test {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::Fault;

constexpr uint16_t kFourBytes = 0x8001;  // 4 digital bytes
constexpr uint16_t kNoDigital = 0x4003;  // analog outputs only
// The guard travels in the value field of the save, restore and set-table requests. The table read
// sends 0 there instead, as the request cases below show.
constexpr uint16_t kGuard = VORTAQ_DEFAULTS_GUARD_WORD;
// Most of the features share this one request code and are told apart by the index field, such as
// 0x82 to clear the automap and 0x71 for the PWM. The latch and debounce reads have their own
// codes, 0x14 and 0x15.
constexpr uint8_t kFirmware2 = 0x3C;

// Gives n bytes that rise by one from first, so a lost, repeated or moved byte shows up in a
// comparison. The cast wraps past 255: with first 1, the byte at position 255 is 0 and the next is
// 1 again.
Bytes Counting(std::size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The automap image (64 table bytes and the entry count) and the PWM image (header, 16 data
// bytes and the pair count) the board expects for these bytes.
Bytes AutomapImage(const Bytes& table) {
  // The image has its full 65 bytes however short the table is, with zeros after the entries. The
  // table may hold at most 64 bytes, or the copy would run into the count.
  Bytes image(65, 0);
  std::copy(table.begin(), table.end(), image.begin());
  // An entry is two bytes, so a table of 4 bytes gives a count of 2.
  image[64] = static_cast<uint8_t>(table.size() / 2);
  return image;
}
// The data starts at byte 1, behind the header, and may hold at most 16 bytes, because byte 17 is
// the pair count. Four data bytes leave bytes 5 to 16 at zero and give a count of 2.
Bytes PWMImage(uint8_t header, const Bytes& data) {
  Bytes image(18, 0);
  image[0] = header;
  std::copy(data.begin(), data.end(), image.begin() + 1);
  image[17] = static_cast<uint8_t>(data.size() / 2);
  return image;
}

// Fixture for boards whose firmware has the feature level. Tests open a board with OpenPassed,
// call the library on device 0, then compare the board's request log or a copy of its state with
// what they expect.
class Firmware2Test : public DigitalBoardTest {
 protected:
  // A board in slot 0 (on a fresh bus) whose firmware passed the gate; its log starts empty.
  std::shared_ptr<sim::Board> OpenPassed(uint16_t pid = kFourBytes) {
    auto board = Reopen(pid);
    // Running the gate here makes the library remember the pass, so later calls send their own
    // request alone. EXPECT is used since the ASSERT macros need a function that returns void.
    EXPECT_EQ(RequireFirmware20(0), 0u);
    // Drops the gate's query and the traffic of opening, so that a test can count requests from
    // zero.
    board->ClearLog();
    return board;
  }
  // Returns a copy, which does not follow later requests. A test has to call it again after each
  // step it wants to see.
  static sim::Firmware2State State(sim::Board& board) {
    return With<sim::Firmware2State>(board, [](sim::Firmware2State& s) { return s; });
  }
  // Changes the simulated board directly, without a request, so the log stays as it was. The 0
  // only gives the callback a result and is dropped.
  static void SetState(sim::Board& board, const std::function<void(sim::Firmware2State&)>& change) {
    With<sim::Firmware2State>(board, [&](sim::Firmware2State& s) {
      change(s);
      return 0;
    });
  }
};

// Arguments every function accepts, for the tests that call all fifteen.
struct ValidArguments {
  // The defaults fit all the functions at once: size 8 is even and under every size limit, and
  // matches both table and out, while len 4 matches the three latch buffers of a board with 4
  // digital bytes.
  Bytes table = Counting(8);
  Bytes out = Bytes(8, 0);
  Bytes a = Bytes(4, 0), b = Bytes(4, 0), c = Bytes(4, 0);
  uint32_t size = 8;
  uint32_t len = 4;
  double hz = 1000.0;
  uint16_t entry = 0x1234;
  uint8_t byte = 7;
};

// The calls hold v by reference, so v must outlive the returned list, and a size or length that
// one call changes is seen by the next. Nothing is sent until an entry is invoked.
std::vector<std::pair<std::string, std::function<uint32_t()>>> EveryFunction(ValidArguments& v) {
  return {
      {"SaveStateAsDefaults", [] { return VORTAQ_SaveStateAsDefaults(0); }},
      {"RestoreFactoryDefaults", [] { return VORTAQ_RestoreFactoryDefaults(0); }},
      {"SetDefaultsTable", [&v] { return VORTAQ_SetDefaultsTable(0, v.table.data(), &v.size); }},
      {"GetDefaultsTable", [&v] { return VORTAQ_GetDefaultsTable(0, v.out.data(), &v.size); }},
      {"SetGlobalTickRate", [&v] { return VORTAQ_SetGlobalTickRate(0, &v.hz); }},
      {"Automap_ClearTable", [] { return DIO_Automap_ClearTable(0); }},
      {"Automap_SetTable", [&v] { return DIO_Automap_SetTable(0, v.table.data(), &v.size); }},
      {"Automap_AddEntry", [&v] { return DIO_Automap_AddEntry(0, &v.entry); }},
      {"Automap_SetTickDivisor", [&v] { return DIO_Automap_SetTickDivisor(0, &v.byte); }},
      {"PWM_SetAll", [&v] { return DIO_PWM_SetAll(0, &v.byte, v.table.data(), &v.size); }},
      {"Latch_SetDivisor", [&v] { return DIO_Latch_SetDivisor(0, &v.byte); }},
      {"Latch_Reset", [] { return DIO_Latch_Reset(0); }},
      {"Latch_Read", [&v] { return DIO_Latch_Read(0, v.a.data(), v.b.data(), v.c.data(), &v.len); }},
      {"Deb_SetConfig", [&v] { return DIO_Deb_SetConfig(0, v.table.data(), &v.size); }},
      {"Deb_ReadAll", [&v] { return DIO_Deb_ReadAll(0, v.out.data()); }},
  };
}

// Older firmware: every function answers 50 having sent the gate's query alone, and asks again
// on every call, since only a pass is remembered.
TEST_F(Firmware2Test, FirmwareWithoutTheFeatureLevelGetsOnlyTheQuery) {
  // The board is plugged in by hand because OpenPassed expects the gate to let the firmware
  // through, and this query reply is one it turns down.
  sim::BoardConfig config;
  config.pid = kFourBytes;
  config.firmwareQuery = {0x02, 0x00, 0x02};
  auto board = Bus().Plug(config);
  Scan();
  ASSERT_EQ(OpenDevice(0), 0u);
  // Opening the device may have left entries in the log, and the count below must cover the
  // fifteen calls alone.
  board->ClearLog();
  ValidArguments v;
  const auto functions = EveryFunction(v);
  for (const auto& [name, call] : functions) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), ERROR_NOT_SUPPORTED);
  }
  const auto log = Controls(*board);
  // One query for each call. If the library remembered a refusal as it does a pass, the log would
  // be shorter than the list of functions.
  EXPECT_EQ(log.size(), functions.size());
  for (const sim::LogEntry& e : log) EXPECT_EQ(e.setup.request, 0xA3);
  // The size and length are in and out arguments, so a refused call must leave them at the values
  // the caller gave.
  EXPECT_EQ(v.size, 8u);
  EXPECT_EQ(v.len, 4u);
}

// The simulated board refuses these requests unless its firmware has the feature level, so a
// library that skipped the gate would fail here rather than talk to a board that cannot answer.
TEST_F(Firmware2Test, OlderFirmwareRefusesTheRequests) {
  sim::BoardConfig config;
  // Differs from the reply in the test before, but is also below the feature level as far as the
  // simulated board is concerned.
  config.firmwareQuery = {0x03, 0x00, 0x00};
  auto board = Bus().Plug(config);
  Scan();
  uint8_t none = 0;
  // The generic write does not pass through the gate, so the request reaches the board. Index 0x82
  // is the automap clear, which carries no data, so the refusal cannot come from a wrong payload.
  EXPECT_EQ(GenericVendorWrite(0, kFirmware2, 0, 0x82, 0, &none), ERROR_GEN_FAILURE);
  // The log keeps the board's own stall error, while the caller gets ERROR_GEN_FAILURE for it. If
  // nothing had been sent, at(0) would throw and fail the test.
  EXPECT_EQ(Controls(*board, kFirmware2).at(0).error, sim::Reply::kStallError);
}

// Calls each function once with good arguments and compares the whole setup packet. Request type
// 0x40 is a vendor request to the device, 0xC0 one from it.
TEST_F(Firmware2Test, RequestsByteForByte) {
  struct Case {
    std::string name;
    std::function<uint32_t()> call;
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    Bytes sent;  // OUT only
  };
  // These are static so that the lambdas below can use them without a capture. The calls share
  // size4, which stays 4 because 4 is even and within every limit.
  static Bytes table = {0x11, 0x22, 0x33, 0x44};
  static Bytes room(6, 0);
  // The table read asks for the caller's room, 6 bytes, although the case before it stored only 4.
  static uint32_t size4 = 4, size6 = 6, len = 4;
  static double hz = 1000.0;
  static uint16_t entry = 0xBEEF;
  static uint8_t seven = 7, header = 0xA1;
  static Bytes a(4), b(4), c(4);
  // The rate case sends 65535 minus the divisor: 12,000,000 / 1000 is 12000, and 65535 - 12000 is
  // 53535. The latch calls both ask for 12 bytes, three blocks of 4 digital bytes, and differ only
  // in what the library does with the reply.
  const std::vector<Case> cases = {
      {"SaveStateAsDefaults", [] { return VORTAQ_SaveStateAsDefaults(0); }, 0x40, 0x3C, kGuard, 0x10, 0, {}},
      {"RestoreFactoryDefaults", [] { return VORTAQ_RestoreFactoryDefaults(0); }, 0x40, 0x3C, kGuard, 0x11, 0, {}},
      {"SetDefaultsTable", [] { return VORTAQ_SetDefaultsTable(0, table.data(), &size4); }, 0x40, 0x3C, kGuard, 0x22,
       4, table},
      {"GetDefaultsTable", [] { return VORTAQ_GetDefaultsTable(0, room.data(), &size6); }, 0xC0, 0x3C, 0, 0x20, 6,
       {}},
      {"SetGlobalTickRate 1000 Hz", [] { return VORTAQ_SetGlobalTickRate(0, &hz); }, 0x40, 0x3C, 53535, 0x8001, 0,
       {}},
      {"Automap_ClearTable", [] { return DIO_Automap_ClearTable(0); }, 0x40, 0x3C, 0, 0x82, 0, {}},
      {"Automap_SetTable", [] { return DIO_Automap_SetTable(0, table.data(), &size4); }, 0x40, 0x3C, 0, 0x81, 65,
       AutomapImage(table)},
      {"Automap_AddEntry low byte first", [] { return DIO_Automap_AddEntry(0, &entry); }, 0x40, 0x3C, 0, 0x84, 2,
       {0xEF, 0xBE}},
      {"Automap_SetTickDivisor", [] { return DIO_Automap_SetTickDivisor(0, &seven); }, 0x40, 0x3C, 0, 0x83, 1, {7}},
      {"PWM_SetAll", [] { return DIO_PWM_SetAll(0, &header, table.data(), &size4); }, 0x40, 0x3C, 0, 0x71, 18,
       PWMImage(0xA1, table)},
      {"Latch_SetDivisor", [] { return DIO_Latch_SetDivisor(0, &seven); }, 0x40, 0x3C, 0, 0x63, 1, {7}},
      {"Deb_SetConfig", [] { return DIO_Deb_SetConfig(0, table.data(), &size4); }, 0x40, 0x3C, 0, 0x51, 4, table},
      {"Latch_Reset", [] { return DIO_Latch_Reset(0); }, 0xC0, 0x14, 0, 0, 12, {}},
      {"Latch_Read", [] { return DIO_Latch_Read(0, a.data(), b.data(), c.data(), &len); }, 0xC0, 0x14, 0, 0, 12, {}},
      {"Deb_ReadAll", [] { return DIO_Deb_ReadAll(0, a.data()); }, 0xC0, 0x15, 0, 0, 4, {}},
  };
  auto board = OpenPassed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board->ClearLog();
    EXPECT_EQ(c.call(), 0u);
    const auto log = Controls(*board);
    ASSERT_EQ(log.size(), 1u) << "one request, and no further gate query after the pass";
    EXPECT_EQ(SetupFields(log[0].setup), SetupFields({c.requestType, c.request, c.value, c.index, c.length}));
    // For the reads the log's data is the board's reply, which the cases do not describe, so
    // payloads are compared for writes only.
    if (c.requestType == 0x40) {
      EXPECT_EQ(log[0].data, c.sent);
    }
  }
}

// What the board keeps of the requests, and the defaults table read back through the library.
TEST_F(Firmware2Test, TheBoardKeepsWhatItIsSent) {
  auto board = OpenPassed();
  // Two bytes, where a saved state of this board has six, so a restore cannot be mistaken for the
  // save before it.
  SetState(*board, [](sim::Firmware2State& s) { s.factoryDefaults = {0xFA, 0xC7}; });
  // Gives the output latch a value other than zero, so the saved defaults show that the current
  // state was taken.
  Bytes outputs = {0x12, 0x34, 0x56, 0x78};
  ASSERT_EQ(DIO_WriteAll(0, outputs.data()), 0u);

  ASSERT_EQ(VORTAQ_SaveStateAsDefaults(0), 0u);
  EXPECT_EQ(State(*board).defaults, (Bytes{0x12, 0x34, 0x56, 0x78, 0x00, 0x00}));  // latch, directions, tristates
  ASSERT_EQ(VORTAQ_RestoreFactoryDefaults(0), 0u);
  EXPECT_EQ(State(*board).defaults, (Bytes{0xFA, 0xC7}));

  // A length of 300 does not fit in one byte, so a length cut to 8 bits would show here, as would
  // a transfer broken off early.
  Bytes table = Counting(300);
  uint32_t size = 300;
  ASSERT_EQ(VORTAQ_SetDefaultsTable(0, table.data(), &size), 0u);
  Bytes back(300, 0);
  ASSERT_EQ(VORTAQ_GetDefaultsTable(0, back.data(), &size), 0u);
  EXPECT_EQ(back, table);
  EXPECT_EQ(size, 300u);

  // Each entry is stored low byte first: 0x01, 0x10 becomes 0x1001. The entry added next must land
  // behind the two set here and not replace them.
  Bytes entries = {0x01, 0x10, 0x02, 0x20};
  size = 4;
  ASSERT_EQ(DIO_Automap_SetTable(0, entries.data(), &size), 0u);
  uint16_t entry = 0x3003;
  ASSERT_EQ(DIO_Automap_AddEntry(0, &entry), 0u);
  EXPECT_EQ(State(*board).automap, (std::vector<uint16_t>{0x1001, 0x2002, 0x3003}));
  ASSERT_EQ(DIO_Automap_ClearTable(0), 0u);
  EXPECT_TRUE(State(*board).automap.empty());

  uint8_t header = 0x5A;
  Bytes pwm = Counting(16, 0x80);
  size = 16;
  ASSERT_EQ(DIO_PWM_SetAll(0, &header, pwm.data(), &size), 0u);
  EXPECT_EQ(State(*board).pwmHeader, 0x5A);
  EXPECT_EQ(State(*board).pwm, pwm);

  // The two divisors get different values, so a call that reached the other's setting would be
  // noticed.
  uint8_t divisor = 9;
  ASSERT_EQ(DIO_Automap_SetTickDivisor(0, &divisor), 0u);
  divisor = 10;
  ASSERT_EQ(DIO_Latch_SetDivisor(0, &divisor), 0u);
  double hz = 1000.0;
  ASSERT_EQ(VORTAQ_SetGlobalTickRate(0, &hz), 0u);
  // Three bytes, an odd size: the debounce configuration is not made of pairs, so unlike the
  // automap and PWM data it keeps its last byte.
  Bytes config = {1, 2, 3};
  size = 3;
  ASSERT_EQ(DIO_Deb_SetConfig(0, config.data(), &size), 0u);
  const sim::Firmware2State s = State(*board);
  EXPECT_EQ(s.automapTickDivisor, 9);
  EXPECT_EQ(s.latchDivisor, 10);
  // The board holds the divisor itself, 12,000,000 / 1000, and not the 53535 that was sent.
  EXPECT_EQ(s.tickDivisor, 12000);
  EXPECT_EQ(s.debounceConfig, config);
}

// The size limits and the images at their edges: a size over the limit answers 24 with nothing
// sent and the size left alone; an odd pair count loses its last byte, in *pSize too; the
// images carry every data byte the caller gave and the pair count.
TEST_F(Firmware2Test, SizesAtTheirLimits) {
  // One byte more than the largest limit, so an oversized call still points at readable memory and
  // can only be refused for its size. It is static because the lambdas must convert to plain
  // function pointers, which rules out captures.
  static Bytes data = Counting(1025);
  static uint8_t header = 0xC3;
  using Call = uint32_t (*)(uint32_t*);
  const Call setDefaults = [](uint32_t* size) { return VORTAQ_SetDefaultsTable(0, data.data(), size); };
  const Call getDefaults = [](uint32_t* size) {
    // Also 1025 bytes, so the read that is one over the limit has real room behind it.
    static Bytes room(1025);
    return VORTAQ_GetDefaultsTable(0, room.data(), size);
  };
  const Call debounce = [](uint32_t* size) { return DIO_Deb_SetConfig(0, data.data(), size); };
  const Call automap = [](uint32_t* size) { return DIO_Automap_SetTable(0, data.data(), size); };
  const Call pwm = [](uint32_t* size) { return DIO_PWM_SetAll(0, &header, data.data(), size); };
  struct Case {
    std::string name;
    Call call;
    uint32_t size;
    uint32_t status;
    uint32_t sizeAfter;
    uint16_t value;  // of the request sent
    Bytes sent;      // when the status is 0
  };
  const Bytes first1024(data.begin(), data.begin() + 1024);
  // The limit is tested before the size is made even: 65 and 17 are refused, not cut to 64 and 16.
  // Under the limit, 7 becomes 6 with a pair count of 3. An empty automap still sends its full
  // image of zeros, while an empty defaults table sends no data.
  const std::vector<Case> cases = {
      {"defaults table 1025", setDefaults, 1025, ERROR_BAD_LENGTH, 1025, 0, {}},
      {"defaults table 1024", setDefaults, 1024, 0, 1024, kGuard, first1024},
      {"defaults table empty", setDefaults, 0, 0, 0, kGuard, {}},
      {"defaults table read 1025", getDefaults, 1025, ERROR_BAD_LENGTH, 1025, 0, {}},
      {"debounce configuration 1025", debounce, 1025, ERROR_BAD_LENGTH, 1025, 0, {}},
      {"debounce configuration 1024", debounce, 1024, 0, 1024, 0, first1024},
      {"automap 65", automap, 65, ERROR_BAD_LENGTH, 65, 0, {}},
      {"automap 64", automap, 64, 0, 64, 0, AutomapImage(Counting(64))},
      {"automap 7 works with 6", automap, 7, 0, 6, 0, AutomapImage(Counting(6))},
      {"automap empty", automap, 0, 0, 0, 0, AutomapImage({})},
      {"PWM 17", pwm, 17, ERROR_BAD_LENGTH, 17, 0, {}},
      {"PWM 16: every data byte and the count", pwm, 16, 0, 16, 0, PWMImage(0xC3, Counting(16))},
      {"PWM 5 works with 4", pwm, 5, 0, 4, 0, PWMImage(0xC3, Counting(4))},
  };
  auto board = OpenPassed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board->ClearLog();
    // Each case works on its own copy, as the call may write the size back.
    uint32_t size = c.size;
    EXPECT_EQ(c.call(&size), c.status);
    EXPECT_EQ(size, c.sizeAfter);
    const auto log = Controls(*board);
    // A refused case has no request to compare, so its value and sent fields are not looked at.
    if (c.status != 0) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.value, c.value);
    EXPECT_EQ(log[0].data, c.sent);
  }
}

// A block or single value that cannot be read answers 998 before anything is sent; a size or
// rate pointer that cannot be read answers 1359; output buffers that cannot be written answer
// 998 after the read (the defaults table's, 1359).
TEST_F(Firmware2Test, CallerMemoryThatCannotBeReadOrWritten) {
  // This page can be neither read nor written, while the next can be read but not written. The
  // pair separates faults found before the request from those found when the reply is copied out.
  ProtectedPage none;
  ProtectedPage readOnlyPage(ProtectedPage::ReadOnly);
  void* bad = none.get();
  void* readOnly = readOnlyPage.get();
  static Bytes block(8, 1);
  static Bytes a(4), b(4), c(4);
  static uint32_t size;
  static uint32_t len;
  static uint8_t byte = 1;
  struct Case {
    std::string name;
    std::function<uint32_t()> call;
    uint32_t status;
    // Whether the request goes out before the fault is met. An output buffer without any access is
    // refused up front; a read-only one passes that test and fails only once the reply has
    // arrived.
    bool sends;
  };
  const std::vector<Case> cases = {
      {"SetDefaultsTable data", [&] { return VORTAQ_SetDefaultsTable(0, bad, &size); }, ERROR_NOACCESS, false},
      {"SetDefaultsTable size", [&] { return VORTAQ_SetDefaultsTable(0, block.data(), static_cast<uint32_t*>(bad)); },
       ERROR_INTERNAL_ERROR, false},
      {"GetDefaultsTable data", [&] { return VORTAQ_GetDefaultsTable(0, bad, &size); }, ERROR_NOACCESS, false},
      {"GetDefaultsTable read-only data", [&] { return VORTAQ_GetDefaultsTable(0, readOnly, &size); },
       ERROR_INTERNAL_ERROR, true},
      {"SetGlobalTickRate rate", [&] { return VORTAQ_SetGlobalTickRate(0, static_cast<double*>(bad)); },
       ERROR_INTERNAL_ERROR, false},
      {"Automap_SetTable data", [&] { return DIO_Automap_SetTable(0, bad, &size); }, ERROR_NOACCESS, false},
      {"Automap_AddEntry", [&] { return DIO_Automap_AddEntry(0, static_cast<uint16_t*>(bad)); }, ERROR_NOACCESS,
       false},
      {"Automap_SetTickDivisor", [&] { return DIO_Automap_SetTickDivisor(0, static_cast<uint8_t*>(bad)); },
       ERROR_NOACCESS, false},
      {"PWM_SetAll data", [&] { return DIO_PWM_SetAll(0, &byte, bad, &size); }, ERROR_NOACCESS, false},
      {"PWM_SetAll header", [&] { return DIO_PWM_SetAll(0, static_cast<uint8_t*>(bad), block.data(), &size); },
       ERROR_NOACCESS, false},
      {"Latch_SetDivisor", [&] { return DIO_Latch_SetDivisor(0, static_cast<uint8_t*>(bad)); }, ERROR_NOACCESS,
       false},
      {"Latch_Read second buffer", [&] { return DIO_Latch_Read(0, a.data(), bad, c.data(), &len); }, ERROR_NOACCESS,
       false},
      {"Latch_Read read-only buffer", [&] { return DIO_Latch_Read(0, a.data(), b.data(), readOnly, &len); },
       ERROR_NOACCESS, true},
      {"Latch_Read length", [&] { return DIO_Latch_Read(0, a.data(), b.data(), c.data(), static_cast<uint32_t*>(bad)); },
       ERROR_INTERNAL_ERROR, false},
      {"Deb_SetConfig data", [&] { return DIO_Deb_SetConfig(0, bad, &size); }, ERROR_NOACCESS, false},
      {"Deb_ReadAll", [&] { return DIO_Deb_ReadAll(0, bad); }, ERROR_NOACCESS, false},
      {"Deb_ReadAll read-only", [&] { return DIO_Deb_ReadAll(0, readOnly); }, ERROR_NOACCESS, true},
  };
  auto board = OpenPassed();
  // Gives the table read four bytes to copy, so that its read-only case really writes to the page.
  SetState(*board, [](sim::Firmware2State& s) { s.defaults = Counting(4); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every case, since the calls share these variables and a size may be written
    // back.
    size = 4;
    len = 4;
    board->ClearLog();
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(Controls(*board).size(), c.sends ? 1u : 0u);
    // Holds also for the latch read that fails on its third buffer after the reply has come: the
    // length is not updated on that path.
    EXPECT_EQ(len, 4u);
  }
}

// The caller may offer more room than the board has data. The shorter reply is a success here,
// unlike in the latch read: the size becomes 40 and the 60 bytes behind the table keep their fill.
TEST_F(Firmware2Test, DefaultsTableReadBack) {
  auto board = OpenPassed();
  SetState(*board, [](sim::Firmware2State& s) { s.defaults = Counting(40); });
  Bytes buffer(100, 0xEE);
  uint32_t size = 100;
  EXPECT_EQ(VORTAQ_GetDefaultsTable(0, buffer.data(), &size), 0u);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), Counting(40));
  EXPECT_EQ(Bytes(buffer.begin() + 40, buffer.end()), Bytes(60, 0xEE));

  // A failed read leaves the buffer and the size as they were.
  board->InjectFault({.match = {.request = kFirmware2}, .action = Fault::Action::Fail, .error = 121});
  // A new fill pattern and a size of 100 again, because the successful read before has changed
  // both.
  Bytes untouched(100, 0x5A);
  buffer = untouched;
  size = 100;
  EXPECT_EQ(VORTAQ_GetDefaultsTable(0, buffer.data(), &size), 121u);
  EXPECT_EQ(buffer, untouched);
  EXPECT_EQ(size, 100u);
}

// 12 MHz divided by the rounded quotient, halves to even whatever the caller's rounding mode:
// the half-way quotients 2.5 and 0.5 (4.8 MHz and 24 MHz) tell it apart from rounding half
// away from zero, which would give 3 and 1.
TEST_F(Firmware2Test, TickRateRounding) {
  // The value sent is 65535 minus the quotient, which is held to 0 to 65535. At 183 Hz the
  // quotient is about 65574, over the range, so 0 is sent; at 8 MHz 1.5 rounds to 2 and gives
  // 0xFFFD. Negative rates count as quotient 0 and give 0xFFFF, but a zero of either sign gives 0,
  // like the slowest rates.
  const struct {
    double hz;
    uint16_t value;
  } cases[] = {
      {1000.0, 53535},  {0.0, 0},          {-0.0, 0},        {-5.0, 0xFFFF},   {100.0, 0},
      {183.0, 0},       {12e6, 0xFFFE},    {4.8e6, 0xFFFD},  {24e6, 0xFFFF},   {8e6, 0xFFFD},
      {1e9, 0xFFFF},    {5e-324, 0},       {-1e-300, 0xFFFF},
  };
  auto board = OpenPassed();
  UnderEveryRoundingMode([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.hz);
      board->ClearLog();
      double hz = c.hz;
      EXPECT_EQ(VORTAQ_SetGlobalTickRate(0, &hz), 0u);
      const auto log = Controls(*board);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].setup.value, c.value);
      // Negative zero compares equal to zero, so the comparison of values alone would not notice a
      // lost sign.
      EXPECT_EQ(std::signbit(hz), std::signbit(c.hz));
      EXPECT_EQ(hz, c.hz) << "the rate is not written back";
    }
  });
}

// Finite rates out of range are held to the nearest divisor, but NaN and both infinities are
// refused before anything is sent. The log is checked once, after all three calls.
TEST_F(Firmware2Test, TickRateThatIsNotANumberIsRefused) {
  auto board = OpenPassed();
  for (double rate : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(rate);
    double hz = rate;
    EXPECT_EQ(VORTAQ_SetGlobalTickRate(0, &hz), ERROR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(Controls(*board).empty());
}

class LatchTest : public Firmware2Test {
 protected:
  // Latch blocks as the board sends them: 00 01 02 03 | 04 05 06 07 | 08 09 0A 0B.
  std::shared_ptr<sim::Board> OpenWithLatches() {
    auto board = OpenPassed(kFourBytes);
    // All twelve bytes differ, so a swapped block or a shifted byte is visible in the result.
    SetState(*board, [](sim::Firmware2State& s) {
      for (uint8_t block = 0; block < 3; ++block) s.latches[block] = Counting(4, static_cast<uint8_t>(4 * block));
    });
    return board;
  }
};

// The second block goes to pA, the third to pB, the first to pC; min(*pLen, DIOBytes) bytes
// each, and *pLen becomes DIOBytes.
TEST_F(LatchTest, ReadReordersTheBlocks) {
  // With room for 10, min(10, 4) copies whole blocks; with 2, the rest of each buffer keeps its
  // 0xEE; with 0, the buffers are untouched although the read is still made.
  const struct {
    uint32_t len;
    Bytes a, b, c;
  } cases[] = {
      {10, {4, 5, 6, 7}, {8, 9, 10, 11}, {0, 1, 2, 3}},
      {2, {4, 5, 0xEE, 0xEE}, {8, 9, 0xEE, 0xEE}, {0, 1, 0xEE, 0xEE}},
      {0, {0xEE, 0xEE, 0xEE, 0xEE}, {0xEE, 0xEE, 0xEE, 0xEE}, {0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // The board is opened anew for each case because reading the latches empties them, and the
    // next case would find zeros.
    auto board = OpenWithLatches();
    Bytes a(4, 0xEE), b(4, 0xEE), cc(4, 0xEE);
    uint32_t len = c.len;
    EXPECT_EQ(DIO_Latch_Read(0, a.data(), b.data(), cc.data(), &len), 0u);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(cc, c.c);
    // The length reports the board's block size and not the bytes copied, so it is 4 even when the
    // caller gave 2 or 0.
    EXPECT_EQ(len, 4u);
    // The request asks for all three blocks, 3 x 4 bytes, whatever length the caller gave.
    EXPECT_EQ(Controls(*board, 0x14).at(0).setup.length, 12);
  }
}

// The reply must be complete before it is split into blocks. On failure the length stays 10 too,
// where a good read would have set it to 4.
TEST_F(LatchTest, ShortReplyChangesNothing) {
  auto board = OpenWithLatches();
  board->InjectFault({.match = {.request = 0x14}, .action = Fault::Action::Short, .amount = 1});
  Bytes a(4, 0xEE), b(4, 0xEE), c(4, 0xEE);
  uint32_t len = 10;
  EXPECT_EQ(DIO_Latch_Read(0, a.data(), b.data(), c.data(), &len), ERROR_INVALID_DATA);
  EXPECT_EQ(a, Bytes(4, 0xEE));
  EXPECT_EQ(b, Bytes(4, 0xEE));
  EXPECT_EQ(c, Bytes(4, 0xEE));
  EXPECT_EQ(len, 10u);
}

// Reset sends the same request as the latch read, and the clearing is the board's side effect of
// being read. The logged reply still holds the old contents, 0 to 11, although the latches are
// zero afterwards.
TEST_F(LatchTest, ResetIsAReadThatEmptiesTheLatches) {
  auto board = OpenWithLatches();
  EXPECT_EQ(DIO_Latch_Reset(0), 0u);
  for (const Bytes& block : State(*board).latches) EXPECT_EQ(block, Bytes(4, 0));
  const auto log = Controls(*board);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.request, 0x14);
  EXPECT_EQ(log[0].data, Counting(12, 0));
}

// No capability besides the gate: a board without digital bytes reads 0 bytes.
TEST_F(LatchTest, BoardWithoutDigitalBytes) {
  // With no digital bytes the block size is 0, so the request asks for 3 x 0 bytes, nothing is
  // copied and the length goes from 5 to 0.
  auto board = OpenPassed(kNoDigital);
  uint8_t a = 0xEE, b = 0xEE, c = 0xEE;
  uint32_t len = 5;
  EXPECT_EQ(DIO_Latch_Read(0, &a, &b, &c, &len), 0u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(a, 0xEE);
  EXPECT_EQ(DIO_Latch_Reset(0), 0u);
  for (const sim::LogEntry& e : Controls(*board)) EXPECT_EQ(e.setup.length, 0);
  // Both calls still send their request. Without this count the loop above would also pass on an
  // empty log.
  EXPECT_EQ(Controls(*board).size(), 2u);
}

// The levels are set on the simulated lines directly, and the read must return them in board
// order, one byte for each group of eight lines.
TEST_F(Firmware2Test, DebouncedInputsRead) {
  auto board = OpenPassed();
  With<sim::DigitalLines>(*board, [](sim::DigitalLines& d) {
    d.inputs = {0x81, 0x42, 0x24, 0x18};
    return 0;
  });
  Bytes lines(4, 0);
  EXPECT_EQ(DIO_Deb_ReadAll(0, lines.data()), 0u);
  EXPECT_EQ(lines, (Bytes{0x81, 0x42, 0x24, 0x18}));
}

}  // namespace
}  // namespace vortaq::test
