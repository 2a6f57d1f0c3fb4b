// The board memories as the board sees them: EEPROM user area, flash and board memory words.
#include <numeric>

#include "platform/sim/board_memory.h"
#include "support/sim_fixture.h"

namespace vortaq::test {
namespace {

using sim::Driver;
using sim::Fault;
using sim::FlashMemory;
using Bytes = std::vector<uint8_t>;

// (wValue, wIndex, data-stage length) of one request.
struct Request {
  uint16_t value, index, length;
  bool operator==(const Request&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print mismatches. The address
// fields stay in hex, as in the case tables, and std::dec switches back for the length.
void PrintTo(const Request& r, std::ostream* os) {
  *os << std::hex << "{0x" << r.value << ", 0x" << r.index << ", " << std::dec << r.length << "}";
}

// The order of the log is kept, so comparing the result also checks the sequence of chunks. Tests
// that run several cases clear the log before each one, or earlier requests would be counted
// again.
std::vector<Request> Requests(sim::Board& board, uint8_t request) {
  std::vector<Request> out;
  for (const sim::LogEntry& e : Controls(board, request)) out.push_back({e.setup.value, e.setup.index, e.setup.length});
  return out;
}

// Arithmetic is modulo 256. The i >> 8 term keeps one 256-byte block from equalling the next: a
// 4096-byte chunk starts 16 higher than the one before it, so swapped or repeated neighbouring
// chunks show up in a comparison.
Bytes Pattern(std::size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

class MemoryTest : public SimTest {
 protected:
  // Tests look into the simulated board through this, beside the library, to prepare its memory,
  // inject faults and read the request log.
  std::shared_ptr<sim::Board> board_;
};

// ---- EEPROM user area -------------------------------------------------------------------

TEST_F(MemoryTest, UserEepromReadChecksAndRequest) {
  board_ = PlugAndScan(0x8001);
  // Each byte of the user area holds its own offset, 0 to 255, so a successful read must return
  // start + i at position i.
  std::iota(board_->Eeprom().begin() + 0x1E00, board_->Eeprom().begin() + 0x1F00, uint8_t{0});
  struct Case {
    uint32_t device, start, size;
    Status status;
    std::vector<Request> sent;
  };
  // User address 0 is 0x1E00 on the wire. The limit is start + size <= 256: 255 + 1 passes, 255 +
  // 2 does not. A start of 256 is refused even for size 0, and 0xFFFFFFFF + 1 must not wrap to 0
  // and pass. Size 0 within the area still sends one empty request.
  const Case cases[] = {
      {0, 255, 1, 0, {{0x1EFF, 0, 1}}},
      {0, 0, 256, 0, {{0x1E00, 0, 256}}},
      {0, 10, 0, 0, {{0x1E0A, 0, 0}}},
      {0, 255, 2, ERROR_BAD_LENGTH, {}},
      {0, 0, 257, ERROR_BAD_LENGTH, {}},
      {0, 256, 0, ERROR_SEEK, {}},
      {0, 0xFFFFFFFF, 1, ERROR_SEEK, {}},
      {40, 256, 1, ERROR_SEEK, {}},  // the address checks come before the device's
      {40, 200, 57, ERROR_BAD_LENGTH, {}},
      {40, 200, 56, ERROR_INVALID_INDEX, {}},
      {5, 0, 1, ERROR_FILE_NOT_FOUND, {}},
  };
  for (const Case& c : cases) {
    board_->ClearLog();
    // Larger than the longest successful read (256), so that the byte just after the data can be
    // checked for an overrun.
    Bytes data(300, 0xEE);
    uint32_t size = c.size;
    EXPECT_EQ(CustomEEPROMRead(c.device, c.start, &size, data.data()), c.status) << c.start << "+" << c.size;
    EXPECT_EQ(Requests(*board_, 0xA2), c.sent) << c.start << "+" << c.size;
    if (c.status != 0) continue;
    EXPECT_EQ(size, c.size);
    for (uint32_t i = 0; i < c.size; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(c.start + i));
    EXPECT_EQ(data[c.size], 0xEE);
  }
}

TEST_F(MemoryTest, UserEepromWriteInChunksFromTheStartAddress) {
  board_ = PlugAndScan(0x8001, Driver::WinUSB);
  struct Case {
    uint32_t start, size;
    Status status;
    std::vector<Request> sent;
  };
  // Writes go out in pieces of at most 32 bytes: 100 from offset 10 gives 32 + 32 + 32 + 4, each
  // address 0x20 after the last. An exact multiple such as 64 gets no trailing empty request,
  // while size 0 sends a single empty one.
  const Case cases[] = {
      {10, 100, 0, {{0x1E0A, 0, 32}, {0x1E2A, 0, 32}, {0x1E4A, 0, 32}, {0x1E6A, 0, 4}}},
      {0, 64, 0, {{0x1E00, 0, 32}, {0x1E20, 0, 32}}},
      {0, 0, 0, {{0x1E00, 0, 0}}},
      {224, 32, 0, {{0x1EE0, 0, 32}}},
      {255, 1, 0, {{0x1EFF, 0, 1}}},
      {225, 32, ERROR_BAD_LENGTH, {}},
      {256, 0, ERROR_SEEK, {}},
  };
  for (const Case& c : cases) {
    board_->ClearLog();
    // Wiped for each case, so that bytes stored by an earlier case cannot pass for this one's.
    std::fill(board_->Eeprom().begin(), board_->Eeprom().end(), 0xFF);
    const Bytes data = Pattern(c.size, static_cast<uint8_t>(c.start));
    EXPECT_EQ(CustomEEPROMWrite(0, c.start, c.size, const_cast<uint8_t*>(data.data())), c.status) << c.start;
    EXPECT_EQ(Requests(*board_, 0xA2), c.sent) << c.start << "+" << c.size;
    if (c.status != 0) continue;
    const auto stored = board_->Eeprom().begin() + 0x1E00 + c.start;
    EXPECT_EQ(Bytes(stored, stored + c.size), data);
  }
}

TEST_F(MemoryTest, AFailedEepromChunkEndsTheWrite) {
  board_ = PlugAndScan(0x8001);
  // The first chunk passes and the second fails with error 5. Of the four chunks that 100 bytes
  // need, the log then shows two: the failed one is not retried and the rest are not sent. The
  // first 32 bytes stay written.
  board_->InjectFault({.match = {.request = 0xA2}, .error = 5, .skip = 1});
  const Bytes data = Pattern(100, 1);
  EXPECT_EQ(CustomEEPROMWrite(0, 0, 100, const_cast<uint8_t*>(data.data())), 5u);
  EXPECT_EQ(Requests(*board_, 0xA2), (std::vector<Request>{{0x1E00, 0, 32}, {0x1E20, 0, 32}}));
  EXPECT_EQ(Bytes(board_->Eeprom().begin() + 0x1E00, board_->Eeprom().begin() + 0x1E20), Bytes(data.begin(), data.begin() + 32));
  EXPECT_EQ(board_->Eeprom()[0x1E20], 0xFF);
}

// ---- flash ------------------------------------------------------------------------------

class FlashTest : public MemoryTest, public ::testing::WithParamInterface<Driver> {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    board_ = PlugAndScan(0x8070, GetParam());
  }
  // A reference to the simulator's own bytes: tests fill and inspect the flash here without going
  // through the library.
  Bytes& Flash() { return board_->State<FlashMemory>().bytes; }
};
INSTANTIATE_TEST_SUITE_P(BothDrivers, FlashTest, ::testing::Values(Driver::CyUSB, Driver::WinUSB),
                         [](const auto& info) { return info.param == Driver::CyUSB ? "CyUSB" : "WinUSB"; });

// The order of checks is fixed here: an empty slot is reported first, then the missing flash, and
// only then would the address, size or sector matter, all of which are out of range on slot 0.
TEST_F(MemoryTest, ABoardWithoutFlashAnswers1349BeforeAnyArgumentCheck) {
  board_ = PlugAndScan(0x8001);
  uint8_t data[4] = {};
  uint32_t size = 0xFFFFFFFF;
  EXPECT_EQ(VORTAQ_FlashRead(0, 0xFFFFFFFF, &size, data), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(VORTAQ_FlashWrite(0, 0xFFFFFFFF, 0xFFFFFFFF, data), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(VORTAQ_FlashEraseSector(0, -1), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(VORTAQ_FlashEraseSector(1, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Controls(*board_, 0xB5).empty());
}

TEST_P(FlashTest, WriteChunksAndAddressSplit) {
  struct Case {
    uint32_t start, size;
    Status status;
    std::vector<Request> firstTwo;
    std::size_t count;
  };
  // The byte address is halved to a word address, whose low 16 bits go in wValue and the rest in
  // wIndex: 0x1FFFE becomes word 0xFFFF, and the next 4096 bytes start 0x800 words later at
  // 0x107FF, sent as 0x07FF and 1. Odd sizes are rounded down, so 5 sends 4 and 1 sends an empty
  // request. The range ends at 0x200000.
  const Case cases[] = {
      {0x20000, 131072, 0, {{0x0000, 1, 4096}, {0x0800, 1, 4096}}, 32},
      {0x1FFFE, 8192, 0, {{0xFFFF, 0, 4096}, {0x07FF, 1, 4096}}, 2},
      {0x100, 5, 0, {{0x0080, 0, 4}}, 1},
      {0x101, 2, 0, {{0x0080, 0, 2}}, 1},  // an odd address names the word that holds it
      {0x100, 1, 0, {{0x0080, 0, 0}}, 1},
      {0x1FFFFE, 2, 0, {{0xFFFF, 0xF, 2}}, 1},
      {0x1FFFFE, 3, ERROR_BAD_LENGTH, {}, 0},
      {0x200000, 0, ERROR_SEEK, {}, 0},
  };
  Bytes data = Pattern(131072, 3);
  for (const Case& c : cases) {
    board_->ClearLog();
    EXPECT_EQ(VORTAQ_FlashWrite(0, c.start, c.size, data.data()), c.status) << std::hex << c.start;
    const std::vector<Request> sent = Requests(*board_, 0xB5);
    EXPECT_EQ(sent.size(), c.count) << std::hex << c.start;
    EXPECT_EQ(std::vector<Request>(sent.begin(), sent.begin() + std::min<std::size_t>(2, sent.size())), c.firstTwo)
        << std::hex << c.start;
    // This comparison relies on the case being first, on erased flash: writes only clear bits, and
    // the next case overlaps this region with shifted data.
    if (c.start == 0x20000) {
      EXPECT_EQ(Bytes(Flash().begin() + 0x20000, Flash().begin() + 0x40000), data);
    }
  }
}

TEST_P(FlashTest, ReadUsesTheWriteAddressSplitInChunks) {
  // Reads at and above 0x20000 carry the high word-address bits in wIndex, and large reads go
  // out in 4096-byte requests.
  const Bytes stored = Pattern(0x10002, 9);
  std::copy(stored.begin(), stored.end(), Flash().begin() + 0x2FFFE);
  Bytes data(0x10002 + 4, 0xEE);
  uint32_t size = 0x10002;
  EXPECT_EQ(VORTAQ_FlashRead(0, 0x2FFFE, &size, data.data()), 0u);
  EXPECT_EQ(size, 0x10002u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 0x10002), stored);
  EXPECT_EQ(data[0x10002], 0xEE);
  // 0x10002 bytes are 16 full chunks and 2 bytes over. The first word address is 0x17FFF; sixteen
  // steps of 0x800 words lead to 0x1FFFF for the last.
  const std::vector<Request> sent = Requests(*board_, 0xB5);
  ASSERT_EQ(sent.size(), 17u);
  EXPECT_EQ(sent[0], (Request{0x7FFF, 1, 4096}));
  EXPECT_EQ(sent[1], (Request{0x87FF, 1, 4096}));
  EXPECT_EQ(sent[16], (Request{0xFFFF, 1, 2}));
  for (const sim::LogEntry& e : Controls(*board_, 0xB5)) EXPECT_EQ(e.setup.requestType, 0xC0);
}

TEST_P(FlashTest, ReadChecksAndSizes) {
  struct Case {
    uint32_t start, size;
    Status status;
    uint32_t sizeAfter;
    std::vector<Request> sent;
  };
  // Reads end at 0x100000, half the range of writes. The size is in and out: 3 comes back as 2 and
  // 1 as 0, the bytes really read, while a refused call leaves it as it was.
  const Case cases[] = {
      {0x100, 3, 0, 2, {{0x0080, 0, 2}}},
      {0x100, 1, 0, 0, {{0x0080, 0, 0}}},
      {0, 8192, 0, 8192, {{0, 0, 4096}, {0x0800, 0, 4096}}},  // no trailing empty request
      {0xFFFFE, 2, 0, 2, {{0xFFFF, 7, 2}}},
      {0xFFFFF, 2, ERROR_BAD_LENGTH, 2, {}},
      {0x100000, 0, ERROR_SEEK, 0, {}},
  };
  for (const Case& c : cases) {
    board_->ClearLog();
    Bytes data(8192);
    uint32_t size = c.size;
    EXPECT_EQ(VORTAQ_FlashRead(0, c.start, &size, data.data()), c.status) << std::hex << c.start;
    EXPECT_EQ(size, c.sizeAfter) << std::hex << c.start;
    EXPECT_EQ(Requests(*board_, 0xB5), c.sent) << std::hex << c.start;
  }
}

TEST_P(FlashTest, AShortChunkEndsTheReadWithWhatArrived) {
  // The second of three chunks arrives 100 bytes short, 3996 instead of 4096. That counts as the
  // end of the data, not as an error: the third chunk is not requested and the size reports 8092.
  board_->InjectFault({.match = {.request = 0xB5}, .action = Fault::Action::Short, .amount = 100, .skip = 1});
  Bytes data(12288, 0xEE);
  uint32_t size = 12288;
  EXPECT_EQ(VORTAQ_FlashRead(0, 0, &size, data.data()), 0u);
  EXPECT_EQ(size, 4096u + 3996u);
  EXPECT_EQ(Controls(*board_, 0xB5).size(), 2u);
  EXPECT_EQ(data[8092 - 1], 0xFF);
  EXPECT_EQ(data[8092], 0xEE);
}

TEST_P(FlashTest, AWriteOnlyClearsBitsUntilTheSectorIsErased) {
  uint8_t first[2] = {0xF0, 0x0F};
  uint8_t second[2] = {0x3C, 0xFF};
  const uint32_t at = 5 * 0x10000 + 0x40;
  ASSERT_EQ(VORTAQ_FlashWrite(0, at, 2, first), 0u);
  ASSERT_EQ(VORTAQ_FlashWrite(0, at, 2, second), 0u);
  // The two writes combine by AND: 0xF0 & 0x3C is 0x30, and 0x0F & 0xFF stays 0x0F.
  EXPECT_EQ(Flash()[at], 0x30);
  EXPECT_EQ(Flash()[at + 1], 0x0F);

  board_->ClearLog();
  EXPECT_EQ(VORTAQ_FlashEraseSector(0, 5), 0u);
  const auto erase = Controls(*board_, 0xFC);
  ASSERT_EQ(erase.size(), 1u);
  // 0x40 is a vendor request to the device, 0xC0 one from it. The sector number travels in wIndex,
  // with no data stage.
  EXPECT_EQ(erase[0].setup.requestType, 0x40);
  EXPECT_EQ((Request{erase[0].setup.value, erase[0].setup.index, erase[0].setup.length}), (Request{0, 5, 0}));
  EXPECT_EQ(Flash()[at], 0xFF);
  ASSERT_EQ(VORTAQ_FlashWrite(0, at, 2, second), 0u);
  EXPECT_EQ(Flash()[at], 0x3C);

  // Sectors are 64 KB, so 0 to 31 cover the 2 MB that writes can reach.
  EXPECT_EQ(VORTAQ_FlashEraseSector(0, 32), ERROR_SEEK);
  EXPECT_EQ(VORTAQ_FlashEraseSector(0, -1), ERROR_SEEK);
  EXPECT_EQ(VORTAQ_FlashEraseSector(0, 31), 0u);
}

// ---- board memory words -----------------------------------------------------------------

TEST_P(FlashTest, BoardMemoryWordsSplitTheAddress) {
  // Unlike flash addresses, this one is not halved: 0x30002 splits into wValue 2 and wIndex 3. The
  // word is sent low byte first.
  EXPECT_EQ(VORTAQ_OfflineWrite1(0, 0x30002, 0x1234), 0u);
  auto log = Controls(*board_, 0x50);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.requestType, 0x40);
  EXPECT_EQ((Request{log[0].setup.value, log[0].setup.index, log[0].setup.length}), (Request{2, 3, 2}));
  EXPECT_EQ(log[0].data, (Bytes{0x34, 0x12}));

  uint16_t value = 0;
  EXPECT_EQ(VORTAQ_OfflineRead1(0, 0x30002, &value), 0u);
  EXPECT_EQ(value, 0x1234);
  log = Controls(*board_, 0x50);
  // The log was not cleared, so entry 0 is still the write and the read is entry 1.
  EXPECT_EQ(log[1].setup.requestType, 0xC0);
  EXPECT_EQ((Request{log[1].setup.value, log[1].setup.index, log[1].setup.length}), (Request{2, 3, 2}));
}

TEST_F(MemoryTest, BoardMemoryReadFailures) {
  board_ = PlugAndScan(0x8001);  // no capability is needed
  board_->State<sim::BoardMemoryWords>().words[0xFFFF0001] = 0xBEEF;
  uint16_t value = 0;
  EXPECT_EQ(VORTAQ_OfflineRead1(0, 0xFFFF0001, &value), 0u);
  EXPECT_EQ(value, 0xBEEF);

  // Only one of the word's two bytes arrives. The call must fail and leave the caller's variable
  // untouched rather than store half a word.
  board_->InjectFault({.match = {.request = 0x50}, .action = Fault::Action::Short, .amount = 1});
  value = 0x5555;
  EXPECT_EQ(VORTAQ_OfflineRead1(0, 0xFFFF0001, &value), ERROR_HANDLE_EOF);
  EXPECT_EQ(value, 0x5555);

  // Storing the result in this page faults, and the library must turn that into a status instead
  // of letting the process die.
  ProtectedPage readOnly(ProtectedPage::ReadOnly);
  EXPECT_EQ(VORTAQ_OfflineRead1(0, 0, static_cast<uint16_t*>(readOnly.get())), ERROR_NOACCESS);
  EXPECT_EQ(VORTAQ_OfflineWrite1(7, 0, 0), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vortaq::test
