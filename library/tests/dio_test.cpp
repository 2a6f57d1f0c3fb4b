// Immediate digital I/O as an application sees it: the configuration requests byte for byte,
// the output image against the board's latch, reads, the SPI registers, the combined write,
// and two threads writing bits of one byte.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dio_fixture.h"

namespace vortaq::test {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::Fault;

// Board geometries used below (from the product table).
constexpr uint16_t kFourBytes = 0x8001;         // 4 bytes, 4 direction bits, 1 tristate bit, no SPI
constexpr uint16_t kBitDirections = 0x8004;     // 4 bytes, 32 direction bits, 1 tristate bit
constexpr uint16_t kTwoTristates = 0x800C;      // 4 bytes, 2 tristate bits, SPI, stream
constexpr uint16_t kNoTristates = 0x8008;       // 1 byte, no tristate control
constexpr uint16_t kNoDigital = 0x4003;         // analog outputs only
constexpr uint16_t kDigitalAndFourDACs = 0x8076;  // 2 bytes, 4 immediate analog outputs
constexpr uint16_t kDACOverStream = 0x8068;     // 2 bytes, analog output over the digital stream

// The helpers pair two views of one output state: what the simulated board drives and what the
// host remembers for slot 0. Most tests below compare both after a call, because a bit write is
// built from the host copy and would drive wrong lines if the two had drifted apart.
class DioTest : public DigitalBoardTest {
 protected:
  // Runs f on the DigitalLines part of the simulated board through With and hands back its result.
  // The plain auto return type drops references, so a caller gets a copy and not a view into the
  // board's state.
  template <class F>
  static auto Lines(sim::Board& board, F&& f) {
    return With<sim::DigitalLines>(board, std::forward<F>(f));
  }
  static Bytes Latch(sim::Board& board) {
    return Lines(board, [](sim::DigitalLines& d) { return d.latch; });
  }
  // Returned by value, so a test can keep the image from before a call and compare it with the
  // image afterwards.
  static Bytes Image() { return Dev(0).LastDIOData; }
};

// Every configuration variant: what reaches the board, the host image afterwards and the
// board's latch, which must agree with the image so that the next bit write drives nothing
// that nobody asked for. The image holds A5 A5 A5 A5 (board and host) before each call.
TEST_F(DioTest, ConfigurationRequestsByteForByte) {
  // These buffers are static so that the lambdas in the table can use them without a capture. A
  // plain local vector would not compile there.
  static Bytes out = {0x11, 0x22, 0x33, 0x44};
  static Bytes dir1 = {0x0F};
  static Bytes dir4 = {0x01, 0x02, 0x03, 0x04};
  static Bytes tri = {0x02};
  static Bytes data = {0x12, 0x34, 0x56, 0x78};
  static Bytes dataMask = {0xF0, 0x0F, 0xFF, 0x00};
  static Bytes one = {0x01};
  // The table holds the setup packet and the full payload for each call. The image field serves
  // twice: it is compared with the host copy and with the board's latch.
  struct Case {
    std::string name;
    uint16_t pid;
    std::function<uint32_t()> call;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    Bytes sent;
    Bytes image;
  };
  // Configure sends outputs, then directions, then a zero block as long as the direction block:
  // one byte after 0F, four after 01 02 03 04. The masked payload puts each mask before its
  // values: directions, outputs, tristates. A null tristate mask goes out as FF with null values
  // as 00. For the image, start A5, mask F0 and data 12 give (A5 & 0F) | (12 & F0) = 15. With a
  // mask but no values the data counts as FF, so the same byte becomes F5.
  const std::vector<Case> cases = {
      {"Configure: flag 0x80 travels sign-extended", kFourBytes,
       [] { return DIO_Configure(0, 0x80, dir1.data(), out.data()); }, 0x12, 0xFF80, 0,
       {0x11, 0x22, 0x33, 0x44, 0x0F, 0x00}, out},
      {"Configure: flag 1", kFourBytes, [] { return DIO_Configure(0, 1, dir1.data(), out.data()); }, 0x12, 0x0001,
       0, {0x11, 0x22, 0x33, 0x44, 0x0F, 0x00}, out},
      {"Configure: one direction bit per line", kBitDirections,
       [] { return DIO_Configure(0, 0, dir4.data(), out.data()); }, 0x12, 0, 0,
       {0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}, out},
      {"ConfigureEx: byte count in wIndex, tristate block", kTwoTristates,
       [] { return DIO_ConfigureEx(0, dir1.data(), out.data(), tri.data()); }, 0x12, 0, 4,
       {0x11, 0x22, 0x33, 0x44, 0x0F, 0x02}, out},
      {"ConfigureMasked: all null changes no direction or output", kFourBytes,
       [] { return DIO_ConfigureMasked(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, 0x1F, 0, 0,
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       {0xA5, 0xA5, 0xA5, 0xA5}},
      {"ConfigureMasked: outputs alone change all their bits", kFourBytes,
       [] { return DIO_ConfigureMasked(0, nullptr, nullptr, data.data(), nullptr, nullptr, nullptr); }, 0x1F, 0, 0,
       {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78, 0xFF, 0x00}, data},
      {"ConfigureMasked: only the masked output bits change", kFourBytes,
       [] { return DIO_ConfigureMasked(0, one.data(), one.data(), data.data(), dataMask.data(), one.data(), nullptr); },
       0x1F, 0, 0, {0x01, 0x01, 0xF0, 0x0F, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0xFF, 0x01},
       {0x15, 0xA4, 0x56, 0xA5}},
      {"ConfigureMasked: a mask without values", kTwoTristates,
       [] { return DIO_ConfigureMasked(0, nullptr, one.data(), nullptr, dataMask.data(), nullptr, one.data()); },
       0x1F, 0, 0, {0x01, 0x00, 0xF0, 0x0F, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
       {0xF5, 0xAF, 0xFF, 0xA5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Reopen(c.pid);
    // A5 has set and cleared bits in both halves of the byte, so the F0 and 0F masks show bits
    // that were kept as well as bits that were replaced.
    Bytes before(4, 0xA5);
    ASSERT_EQ(DIO_WriteAll(0, before.data()), 0u);
    // Drops the traffic of the preparing WriteAll, so that the size check below counts just the
    // call under test.
    board->ClearLog();

    EXPECT_EQ(c.call(), 0u);
    auto log = Controls(*board);
    ASSERT_EQ(log.size(), 1u);
    // In USB terms 0x40 is a vendor request to the device with data going out; the reads further
    // down carry 0xC0, the same with data coming in.
    EXPECT_EQ(log[0].setup.requestType, 0x40);
    EXPECT_EQ(log[0].setup.request, c.request);
    EXPECT_EQ(log[0].setup.value, c.value);
    EXPECT_EQ(log[0].setup.index, c.index);
    EXPECT_EQ(log[0].data, c.sent);
    EXPECT_EQ(Image(), c.image);
    EXPECT_EQ(Latch(*board), c.image);
  }
}

// A bit or byte write is a change to the host image followed by one request 0x10 with all four
// bytes. An index past the end must be refused before either step, so image and latch keep the
// start values and the log stays empty.
TEST_F(DioTest, WritesChangeTheImageAndSendItWhole) {
  struct Case {
    std::string name;
    std::function<uint32_t()> call;
    uint32_t status;
    Bytes image;  // from 0F 00 F0 00
  };
  static Bytes all = {9, 8, 7, 6};
  const std::vector<Case> cases = {
      {"Write1 sets bit 7 of byte 3", [] { return DIO_Write1(0, 31, 1); }, 0, {0x0F, 0x00, 0xF0, 0x80}},
      {"Write1 with any non-zero value sets", [] { return DIO_Write1(0, 8, 0x40); }, 0, {0x0F, 0x01, 0xF0, 0x00}},
      {"Write1 clears one bit", [] { return DIO_Write1(0, 2, 0); }, 0, {0x0B, 0x00, 0xF0, 0x00}},
      {"Write1 past the last line", [] { return DIO_Write1(0, 32, 1); }, ERROR_INVALID_ADDRESS,
       {0x0F, 0x00, 0xF0, 0x00}},
      {"Write1 far past the last line", [] { return DIO_Write1(0, 0xFFFFFFFF, 1); }, ERROR_INVALID_ADDRESS,
       {0x0F, 0x00, 0xF0, 0x00}},
      {"Write8", [] { return DIO_Write8(0, 3, 0x5A); }, 0, {0x0F, 0x00, 0xF0, 0x5A}},
      {"Write8 past the last byte", [] { return DIO_Write8(0, 4, 0x5A); }, ERROR_INVALID_ADDRESS,
       {0x0F, 0x00, 0xF0, 0x00}},
      {"WriteAll", [] { return DIO_WriteAll(0, all.data()); }, 0, all},
  };
  auto board = Open(kFourBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One board serves the whole table, so each case first puts back the same start values.
    // Without this a case would see the bits left by the one before.
    Bytes start = {0x0F, 0x00, 0xF0, 0x00};
    ASSERT_EQ(DIO_WriteAll(0, start.data()), 0u);
    board->ClearLog();
    EXPECT_EQ(c.call(), c.status);
    auto log = Controls(*board);
    // Comparing the payload makes sense after a success; for a refused index the empty log is the
    // proof that the check ran before anything was sent.
    if (c.status != 0) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].setup.request, 0x10);
      EXPECT_EQ(log[0].setup.value, 0);
      EXPECT_EQ(log[0].setup.index, 0);
      EXPECT_EQ(log[0].data, c.image);
    }
    EXPECT_EQ(Image(), c.image);
    EXPECT_EQ(Latch(*board), c.image);
  }
}

// The image changes before the request goes out and stays changed when it fails; the next
// successful write sends it.
TEST_F(DioTest, FailedWriteKeepsTheChangedImage) {
  auto board = Open(kFourBytes);
  // The fault hits a single request: the Write8 below fails with 31, which is ERROR_GEN_FAILURE,
  // and the Write1 after it gets through.
  board->InjectFault({.match = {.request = 0x10}, .action = Fault::Action::Fail, .error = 31});
  EXPECT_EQ(DIO_Write8(0, 1, 0x33), ERROR_GEN_FAILURE);
  EXPECT_EQ(Image(), (Bytes{0, 0x33, 0, 0}));
  EXPECT_EQ(DIO_Write1(0, 0, 1), 0u);
  EXPECT_EQ(Latch(*board), (Bytes{1, 0x33, 0, 0}));

  // A removed board follows the same order: the status reports the removal, but the image has
  // already taken the 44.
  Bus().Unplug(*board);
  EXPECT_EQ(DIO_Write8(0, 2, 0x44), ERROR_DEVICE_REMOVED);
  EXPECT_EQ(Image(), (Bytes{1, 0x33, 0x44, 0}));
}

// A masked change followed by a bit write: the bit write sends only what the board already
// drives plus the new bit.
TEST_F(DioTest, BitWriteAfterMaskedChangeDrivesNothingElse) {
  auto board = Open(kFourBytes);
  // The data is all ones while the mask lets through bit 0 alone, so the image must become 01 00
  // 00 00. Had the image taken the data unmasked, the next bit write would drive all 32 lines
  // high.
  Bytes data = {0xFF, 0xFF, 0xFF, 0xFF}, mask = {0x01, 0x00, 0x00, 0x00};
  ASSERT_EQ(DIO_ConfigureMasked(0, nullptr, nullptr, data.data(), mask.data(), nullptr, nullptr), 0u);
  ASSERT_EQ(DIO_Write1(0, 9, 1), 0u);
  EXPECT_EQ(Controls(*board, 0x10).back().data, (Bytes{0x01, 0x02, 0x00, 0x00}));
}

TEST_F(DioTest, ReadsReturnTheLines) {
  auto board = Open(kFourBytes);
  Lines(*board, [](sim::DigitalLines& d) { d.inputs = {0x00, 0x81, 0x40, 0xFF}; });
  // EE is neither 0 nor 1 nor one of the input bytes, so a result that was not stored cannot pass
  // for a right answer.
  uint8_t bit = 0xEE, byte = 0xEE;
  EXPECT_EQ(DIO_Read1(0, 22, &bit), 0u);
  EXPECT_EQ(bit, 1) << "a set bit reads as 1, not its weight";
  EXPECT_EQ(DIO_Read1(0, 21, &bit), 0u);
  EXPECT_EQ(bit, 0);
  EXPECT_EQ(DIO_Read1(0, 31, &bit), 0u);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(DIO_Read8(0, 1, &byte), 0u);
  EXPECT_EQ(byte, 0x81);
  Bytes all(4, 0xEE);
  EXPECT_EQ(DIO_ReadAll(0, all.data()), 0u);
  EXPECT_EQ(all, (Bytes{0x00, 0x81, 0x40, 0xFF}));
  // Even a read of a single bit asks the board for all four bytes; the library picks the wanted
  // bit or byte out of the reply.
  for (const auto& e : Controls(*board)) {
    EXPECT_EQ(e.setup.requestType, 0xC0);
    EXPECT_EQ(e.setup.request, 0x11);
    EXPECT_EQ(e.setup.length, 4);
  }

  // Lines the board drives read back as its latch.
  Bytes outputs = {0x00, 0x00, 0x00, 0x0F}, dir = {0x08};
  // Direction bit 3 turns byte 3 into outputs, with one direction bit per byte on this board. The
  // simulated input there is still FF, so reading 0F proves that the value came from the latch.
  ASSERT_EQ(DIO_Configure(0, 0, dir.data(), outputs.data()), 0u);
  EXPECT_EQ(DIO_Read8(0, 3, &byte), 0u);
  EXPECT_EQ(byte, 0x0F);

  board->ClearLog();
  // Sets the marker again so that the refused reads below can show that they left the caller's
  // variables alone.
  bit = byte = 0xEE;
  EXPECT_EQ(DIO_Read1(0, 32, &bit), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(DIO_Read8(0, 4, &byte), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(bit, 0xEE);
  EXPECT_EQ(byte, 0xEE);
  // This looks at the whole log and not just at the control requests, so an index out of range may
  // cause no traffic of any kind.
  EXPECT_TRUE(board->Log().empty());
}

// A reply shorter than asked, or a failed read, answers its status and leaves the caller's
// memory as it was.
TEST_F(DioTest, ShortOrFailedRepliesCopyNothing) {
  struct Case {
    std::string name;
    uint8_t request;
    // Both buffers are passed to each call so that one signature fits the table;
    // ConfigurationQuery is the one that uses the second.
    std::function<uint32_t(Bytes&, Bytes&)> call;  // two sentinel buffers
  };
  const std::vector<Case> cases = {
      {"Read1", 0x11, [](Bytes& a, Bytes&) { return DIO_Read1(0, 0, a.data()); }},
      {"Read8", 0x11, [](Bytes& a, Bytes&) { return DIO_Read8(0, 0, a.data()); }},
      {"SPI_Read", 0xC1, [](Bytes& a, Bytes&) { return DIO_SPI_Read(0, 1, 2, a.data()); }},
      {"ConfigurationQuery", 0x13, [](Bytes& a, Bytes& b) { return DIO_ConfigurationQuery(0, a.data(), b.data()); }},
      {"ReadAll", 0x11, [](Bytes& a, Bytes&) { return DIO_ReadAll(0, a.data()); }},
  };
  auto board = Open(kTwoTristates);
  // The board holds values other than EE in each place these calls read, so any byte copied from a
  // reply would disturb the markers. The SPI key 0102 is the pair 1, 2 that the SPI_Read case asks
  // for.
  Lines(*board, [](sim::DigitalLines& d) {
    d.inputs = {0xFF, 0xFF, 0xFF, 0xFF};
    d.direction = {0x0F};
    d.tristate = {0x03};
    d.spi[0x0102] = 0x77;
  });
  struct FaultCase {
    const char* name;
    Fault::Action action;
    uint32_t status;
  };
  // A short reply must answer ERROR_HANDLE_EOF even when the one byte the caller wants has
  // arrived: Read8 of byte 0 may not use a partial block.
  for (const FaultCase& f : {FaultCase{"short", Fault::Action::Short, ERROR_HANDLE_EOF},
                             FaultCase{"failed", Fault::Action::Fail, ERROR_GEN_FAILURE}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " " + c.name);
      // A fault is used up by the request it hits, so it is set again for each case. That is also
      // why the repeated call at the end of the loop succeeds.
      board->InjectFault({.match = {.request = c.request}, .action = f.action, .error = 31, .amount = 1});
      Bytes a(4, 0xEE), b(4, 0xEE);
      EXPECT_EQ(c.call(a, b), f.status);
      EXPECT_EQ(a, Bytes(4, 0xEE));
      EXPECT_EQ(b, Bytes(4, 0xEE));
      // Without the fault the same call succeeds.
      EXPECT_EQ(c.call(a, b), 0u);
    }
  }
}

// 1349 comes before every argument check and sends nothing; then the null pointers (87).
TEST_F(DioTest, MissingFeatureThenNullPointers) {
  struct Case {
    std::string name;
    uint16_t pid;
    std::function<uint32_t()> call;
    uint32_t status;
  };
  static uint8_t block[4] = {};
  static uint16_t dacs[16] = {};
  // The rows that expect ERROR_BAD_TOKEN_TYPE mostly pass null pointers or the index 99 as well,
  // so a function that checked its arguments first would answer a different status. The rows for
  // ERROR_INVALID_PARAMETER use a board that has the feature and make one pointer null at a time,
  // which ties each status to that pointer.
  const std::vector<Case> cases = {
      {"Configure without digital lines", kNoDigital, [] { return DIO_Configure(0, 0, nullptr, nullptr); },
       ERROR_BAD_TOKEN_TYPE},
      {"ConfigureEx without digital lines", kNoDigital, [] { return DIO_ConfigureEx(0, nullptr, nullptr, nullptr); },
       ERROR_BAD_TOKEN_TYPE},
      {"ConfigureMasked without digital lines", kNoDigital,
       [] { return DIO_ConfigureMasked(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       ERROR_BAD_TOKEN_TYPE},
      {"ConfigurationQuery without tristates", kNoDigital,
       [] { return DIO_ConfigurationQuery(0, nullptr, nullptr); }, ERROR_BAD_TOKEN_TYPE},
      {"Write1", kNoDigital, [] { return DIO_Write1(0, 99, 1); }, ERROR_BAD_TOKEN_TYPE},
      {"Write8", kNoDigital, [] { return DIO_Write8(0, 99, 1); }, ERROR_BAD_TOKEN_TYPE},
      {"WriteAll", kNoDigital, [] { return DIO_WriteAll(0, nullptr); }, ERROR_BAD_TOKEN_TYPE},
      {"Read1", kNoDigital, [] { return DIO_Read1(0, 99, nullptr); }, ERROR_BAD_TOKEN_TYPE},
      {"Read8", kNoDigital, [] { return DIO_Read8(0, 99, nullptr); }, ERROR_BAD_TOKEN_TYPE},
      {"ReadAll", kNoDigital, [] { return DIO_ReadAll(0, nullptr); }, ERROR_BAD_TOKEN_TYPE},
      {"DACDIO_WriteAll without digital lines", kNoDigital, [] { return DACDIO_WriteAll(0, nullptr, nullptr); },
       ERROR_BAD_TOKEN_TYPE},
      {"ConfigureEx without tristates", kNoTristates, [] { return DIO_ConfigureEx(0, nullptr, nullptr, nullptr); },
       ERROR_BAD_TOKEN_TYPE},
      {"ConfigureMasked without tristates", kNoTristates,
       [] { return DIO_ConfigureMasked(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       ERROR_BAD_TOKEN_TYPE},
      {"ConfigurationQuery without tristates, with digital lines", kNoTristates,
       [] { return DIO_ConfigurationQuery(0, nullptr, nullptr); }, ERROR_BAD_TOKEN_TYPE},
      {"SPI_Write without SPI", kFourBytes, [] { return DIO_SPI_Write(0, 0, 0, 0); }, ERROR_BAD_TOKEN_TYPE},
      {"SPI_Read without SPI", kFourBytes, [] { return DIO_SPI_Read(0, 0, 0, nullptr); }, ERROR_BAD_TOKEN_TYPE},
      {"DACDIO_WriteAll without analog outputs", kFourBytes, [] { return DACDIO_WriteAll(0, dacs, block); },
       ERROR_BAD_TOKEN_TYPE},
      {"DACDIO_WriteAll with analog output over the stream", kDACOverStream,
       [] { return DACDIO_WriteAll(0, dacs, block); }, ERROR_BAD_TOKEN_TYPE},
      {"Configure without mask", kFourBytes, [] { return DIO_Configure(0, 0, nullptr, block); },
       ERROR_INVALID_PARAMETER},
      {"Configure without data", kFourBytes, [] { return DIO_Configure(0, 0, block, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"ConfigureEx without mask", kFourBytes, [] { return DIO_ConfigureEx(0, nullptr, block, block); },
       ERROR_INVALID_PARAMETER},
      {"ConfigureEx without data", kFourBytes, [] { return DIO_ConfigureEx(0, block, nullptr, block); },
       ERROR_INVALID_PARAMETER},
      {"ConfigureEx without tristates", kFourBytes, [] { return DIO_ConfigureEx(0, block, block, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"ConfigurationQuery without mask", kFourBytes, [] { return DIO_ConfigurationQuery(0, nullptr, block); },
       ERROR_INVALID_PARAMETER},
      {"ConfigurationQuery without tristates", kFourBytes, [] { return DIO_ConfigurationQuery(0, block, nullptr); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Reopen(c.pid);
    EXPECT_EQ(c.call(), c.status);
    // Relies on Reopen handing back a board whose log is empty; traffic from opening the device
    // would otherwise be counted against the call.
    EXPECT_TRUE(board->Log().empty());
  }
}

// Caller memory that cannot be read or written ends the call through the fault barrier (1359);
// the buffer of DIO_ReadAll goes to the transport, which answers 998. A block that cannot be
// read leaves the image and the board alone.
TEST_F(DioTest, BadCallerMemory) {
  // Two kinds of bad memory are needed. The first page stands for input that faults when it is
  // read, the second for a result pointer that faults when the library stores into it.
  ProtectedPage none;
  ProtectedPage readOnly(ProtectedPage::ReadOnly);
  void* bad = none.get();
  auto* badBytes = static_cast<uint8_t*>(readOnly.get());
  static uint8_t block[4] = {1, 1, 1, 1};
  static uint16_t dacs[4] = {};
  struct Case {
    std::string name;
    std::function<uint32_t()> call;
    uint32_t status;
    // Reads store their result after the reply has arrived, so their request is already in the log
    // when the fault happens. Writes must fault while gathering the caller's data, before anything
    // is sent.
    bool sends;
  };
  // The lambdas capture by reference because the bad pointers are locals of this test; they run
  // before it returns, so the references stay valid.
  const std::vector<Case> cases = {
      {"Configure data", [&] { return DIO_Configure(0, 0, block, bad); }, ERROR_INTERNAL_ERROR, false},
      {"Configure mask", [&] { return DIO_Configure(0, 0, bad, block); }, ERROR_INTERNAL_ERROR, false},
      {"ConfigureEx tristates", [&] { return DIO_ConfigureEx(0, block, block, bad); }, ERROR_INTERNAL_ERROR, false},
      {"ConfigureMasked change mask",
       [&] { return DIO_ConfigureMasked(0, nullptr, nullptr, block, bad, nullptr, nullptr); }, ERROR_INTERNAL_ERROR,
       false},
      {"WriteAll", [&] { return DIO_WriteAll(0, bad); }, ERROR_INTERNAL_ERROR, false},
      {"DACDIO_WriteAll analog values", [&] { return DACDIO_WriteAll(0, static_cast<uint16_t*>(bad), block); },
       ERROR_INTERNAL_ERROR, false},
      {"DACDIO_WriteAll outputs", [&] { return DACDIO_WriteAll(0, dacs, bad); }, ERROR_INTERNAL_ERROR, false},
      {"Read1 result", [&] { return DIO_Read1(0, 0, badBytes); }, ERROR_INTERNAL_ERROR, true},
      {"Read8 result", [&] { return DIO_Read8(0, 0, badBytes); }, ERROR_INTERNAL_ERROR, true},
      {"SPI_Read result", [&] { return DIO_SPI_Read(0, 0, 0, badBytes); }, ERROR_INTERNAL_ERROR, true},
      {"ConfigurationQuery result", [&] { return DIO_ConfigurationQuery(0, badBytes, block); }, ERROR_INTERNAL_ERROR,
       true},
      {"ReadAll buffer", [&] { return DIO_ReadAll(0, badBytes); }, ERROR_NOACCESS, true},
  };
  // 2 bytes, 4 immediate analog outputs, tristates; SPI is tried on the stream board.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rfind with position 0 matches just at the start, so this is a prefix test. The row name
    // therefore chooses the board: an SPI case renamed to start differently would run on a board
    // without SPI and answer ERROR_BAD_TOKEN_TYPE.
    auto board = Reopen(c.name.rfind("SPI", 0) == 0 ? kTwoTristates : kDigitalAndFourDACs);
    // Taken after the reopen and before the call, so the later comparison shows a half-finished
    // copy of a faulting block.
    const Bytes image = Image();
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(!Controls(*board).empty(), c.sends);
    EXPECT_EQ(Image(), image);
  }
}

// The two address bytes 12 and 34 are joined to the index 1234 and the value travels in the setup
// packet, so a write has no data stage and its length is 0. A read asks for one byte under the
// same index.
TEST_F(DioTest, SpiRegisters) {
  auto board = Open(kTwoTristates);
  EXPECT_EQ(DIO_SPI_Write(0, 0x12, 0x34, 0x56), 0u);
  uint8_t value = 0;
  EXPECT_EQ(DIO_SPI_Read(0, 0x12, 0x34, &value), 0u);
  EXPECT_EQ(value, 0x56);
  // The neighbouring register was never written and reads 0, which shows that the low address byte
  // takes part in the choice of register.
  EXPECT_EQ(DIO_SPI_Read(0, 0x12, 0x35, &value), 0u);
  EXPECT_EQ(value, 0x00);
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].setup.requestType, 0x40);
  EXPECT_EQ(log[0].setup.request, 0xC0);
  EXPECT_EQ(log[0].setup.value, 0x56);
  EXPECT_EQ(log[0].setup.index, 0x1234);
  EXPECT_EQ(log[0].setup.length, 0);
  EXPECT_EQ(log[1].setup.requestType, 0xC0);
  EXPECT_EQ(log[1].setup.request, 0xC1);
  EXPECT_EQ(log[1].setup.value, 0);
  EXPECT_EQ(log[1].setup.index, 0x1234);
  EXPECT_EQ(log[1].setup.length, 1);
}

// One request with the digital outputs and the analog values; the outputs it wrote become the
// image, so a following bit write keeps them.
TEST_F(DioTest, DigitalAndAnalogOutputsInOneRequest) {
  auto board = Open(kDigitalAndFourDACs);
  Bytes outputs = {0xC3, 0x3C};
  uint16_t dacs[4] = {0x0102, 0x0304, 0xFFFF, 0x0000};
  EXPECT_EQ(DACDIO_WriteAll(0, dacs, outputs.data()), 0u);
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.request, 0x8C);
  EXPECT_EQ(log[0].setup.value, 0);
  EXPECT_EQ(log[0].setup.index, 0);
  // The 02 and the 08 match the lengths of the blocks after them: two output bytes, then four
  // analog values of two bytes each. The values go low byte first, so 0102 is sent as 02 01.
  EXPECT_EQ(log[0].data, (Bytes{0x02, 0xC3, 0x3C, 0x08, 0x02, 0x01, 0x04, 0x03, 0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(Lines(*board, [](sim::DigitalLines& d) { return d.dacValues; }),
            (std::vector<uint16_t>{0x0102, 0x0304, 0xFFFF, 0x0000}));
  EXPECT_EQ(Image(), outputs);

  ASSERT_EQ(DIO_Write1(0, 0, 0), 0u);
  EXPECT_EQ(Latch(*board), (Bytes{0xC2, 0x3C}));
}

// Two threads setting different bits of the same bytes: every change reaches the board, and
// the board receives the images in the order they were made (each one holds every bit the one
// before it held).
TEST_F(DioTest, TwoThreadsWritingBitsOfOneByte) {
  auto board = Open(kFourBytes);
  // How the two threads interleave differs from run to run, so the race is repeated from a cleared
  // image to give a lost update more chances to show.
  for (int round = 0; round < 40; ++round) {
    Bytes zero(4, 0);
    ASSERT_EQ(DIO_WriteAll(0, zero.data()), 0u);
    board->ClearLog();
    // A simple start gate: each thread announces itself and spins until both are there, so that
    // neither finishes its 16 writes before the other begins. The five-second limit keeps a thread
    // from spinning for good if its partner does not start.
    std::atomic<int> ready{0};
    auto writer = [&](uint32_t first) {
      ready.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (ready.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      for (uint32_t bit = first; bit < 32; bit += 2) EXPECT_EQ(DIO_Write1(0, bit, 1), 0u);
    };
    std::thread even(writer, 0), odd(writer, 1);
    even.join();
    odd.join();
    ASSERT_EQ(Image(), Bytes(4, 0xFF));
    ASSERT_EQ(Latch(*board), Bytes(4, 0xFF));
    auto writes = Controls(*board, 0x10);
    // Two threads with 16 writes each make 32 requests; fewer would mean that changes were merged
    // or dropped.
    ASSERT_EQ(writes.size(), 32u);
    // Bits are only ever set within a round, so each payload must contain the one before it: 01
    // then 03 is right, while 03 then 01 means an older image overtook a newer one. The final
    // latch alone could miss such a swap in the middle.
    for (std::size_t i = 1; i < writes.size(); ++i)
      for (std::size_t b = 0; b < 4; ++b)
        ASSERT_EQ(writes[i].data[b] & writes[i - 1].data[b], writes[i - 1].data[b]) << "write " << i;
  }
}

// While one thread's image write is on its way, another thread's change waits for it.
TEST_F(DioTest, ImageLockIsHeldUntilTheWriteReturns) {
  auto board = Open(kFourBytes);
  // Holds the first image write inside the transport until ReleaseStalls, which keeps that thread
  // in the middle of its call for as long as the test needs.
  board->InjectFault({.match = {.request = 0x10}, .action = Fault::Action::Stall});
  std::thread first([] { EXPECT_EQ(DIO_Write1(0, 0, 1), 0u); });
  // The second thread may start just when the first write is known to be held; otherwise it could
  // win the lock and the expected order would turn round.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (board->StalledTransfers() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(board->StalledTransfers(), 1u);
  std::thread second([] { EXPECT_EQ(DIO_Write1(0, 1, 1), 0u); });
  // Gives the second thread time to reach the lock. The check after it is for something that must
  // not happen, so a slow machine can make it pass too easily but not fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Controls(*board, 0x10).empty()) << "the second write went out while the first was on its way";
  board->ReleaseStalls();
  first.join();
  second.join();
  auto writes = Controls(*board, 0x10);
  ASSERT_EQ(writes.size(), 2u);
  // The second payload is 03 and not 02: its image was built after the first change and carries
  // both bits.
  EXPECT_EQ(writes[0].data, (Bytes{0x01, 0, 0, 0}));
  EXPECT_EQ(writes[1].data, (Bytes{0x03, 0, 0, 0}));
}

}  // namespace
}  // namespace vortaq::test
