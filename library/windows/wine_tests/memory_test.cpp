// The board memories through VORTAQ.dll on both drivers: the user EEPROM area, the flash in
// 4096-byte requests (WinUSB's largest data stage) and the board memory words, byte for byte
// at the board.
#include <algorithm>
#include <vector>

#include "boards_fixture.h"
#include "platform/sim/board_memory.h"

namespace vortaq::wine {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kEeprom = 0xA2;
constexpr uint8_t kFlash = 0xB5;
constexpr uint8_t kFlashErase = 0xFC;
constexpr uint8_t kBoardMemory = 0x50;
// Start of the user area within the whole EEPROM. The library's callers count from 0 inside that
// area, so their offset 10 is address 0x1E0A at the board.
constexpr uint16_t kUserEeprom = 0x1E00;

// The same flash board on the WinUSB and on the CyUSB driver.
class MemoryTest : public OneBoardTest {
 protected:
  // Copies the range out of the simulated flash, so a test compares a snapshot. Nothing checks the
  // bounds: at + size must not pass the end of f.bytes.
  Bytes FlashBytes(std::size_t at, std::size_t size) {
    return With<sim::FlashMemory>(*board_, [&](sim::FlashMemory& f) {
      return Bytes(f.bytes.begin() + at, f.bytes.begin() + at + size);
    });
  }
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, MemoryTest, ::testing::Values(0x8070, 0x8072),
                         [](const auto& info) { return info.param == 0x8070 ? "WinUSB" : "CyUSB"; });

TEST_P(MemoryTest, UserEepromWritesInChunksAndReadsBack) {
  const Bytes data = Pattern(70, 0x11);
  ASSERT_EQ(CustomEEPROMWrite(slot_, 10, 70, const_cast<uint8_t*>(data.data())), 0u);
  auto writes = Controls(*board_, kEeprom);
  // 70 bytes go out as 32 + 32 + 6, so the chunks start at offsets 10, 42 and 74 of the user area.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].setup.value, kUserEeprom + 10);
  EXPECT_EQ(writes[1].setup.value, kUserEeprom + 42);
  EXPECT_EQ(writes[2].setup.value, kUserEeprom + 74);
  EXPECT_EQ(writes[2].data.size(), 6u);
  EXPECT_EQ(Bytes(board_->Eeprom().begin() + kUserEeprom + 10, board_->Eeprom().begin() + kUserEeprom + 80), data);

  Bytes back(70, 0);
  uint32_t size = 70;
  ASSERT_EQ(CustomEEPROMRead(slot_, 10, &size, back.data()), 0u);
  EXPECT_EQ(size, 70u);
  EXPECT_EQ(back, data);
}

TEST_P(MemoryTest, FlashWritesEraseAndReadsIn4096ByteRequests) {
  const Bytes data = Pattern(10000, 0x5A);
  const uint32_t at = 0x20000;
  ASSERT_EQ(VORTAQ_FlashEraseSector(slot_, 2), 0u);
  ASSERT_EQ(VORTAQ_FlashWrite(slot_, at, 10000, const_cast<uint8_t*>(data.data())), 0u);
  EXPECT_EQ(FlashBytes(at, 10000), data);
  auto writes = Controls(*board_, kFlash);
  ASSERT_EQ(writes.size(), 3u);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].setup.requestType, 0x40);
    // The flash is addressed in 16-bit words, so the byte address is halved: 0x20000, 0x21000 and
    // 0x22000 become 0x10000, 0x10800 and 0x11000. The cast keeps the low 16 bits (0x0000, 0x0800,
    // 0x1000), and the remaining upper bit is the 1 expected in the index.
    EXPECT_EQ(writes[i].setup.value, static_cast<uint16_t>((at + 4096 * i) >> 1));
    EXPECT_EQ(writes[i].setup.index, 1);
    // 10000 bytes are two full requests of 4096 and a last one of 1808.
    EXPECT_EQ(writes[i].setup.length, i < 2 ? 4096 : 10000 - 8192);
  }
  ASSERT_EQ(Controls(*board_, kFlashErase).size(), 1u);
  EXPECT_EQ(Controls(*board_, kFlashErase)[0].setup.index, 2);

  // Reads and writes share the request code kFlash, so without this the three writes would be
  // counted among the reads below.
  board_->ClearLog();
  Bytes back(10000, 0);
  uint32_t size = 10000;
  ASSERT_EQ(VORTAQ_FlashRead(slot_, at, &size, back.data()), 0u);
  EXPECT_EQ(size, 10000u);
  EXPECT_EQ(back, data);
  auto reads = Controls(*board_, kFlash);
  ASSERT_EQ(reads.size(), 3u);
  for (const sim::LogEntry& e : reads) EXPECT_LE(e.setup.length, 4096);
}

TEST_P(MemoryTest, BoardMemoryWordsSplitTheAddress) {
  ASSERT_EQ(VORTAQ_OfflineWrite1(slot_, 0x30002, 0x1234), 0u);
  uint16_t value = 0;
  ASSERT_EQ(VORTAQ_OfflineRead1(slot_, 0x30002, &value), 0u);
  EXPECT_EQ(value, 0x1234);
  auto log = Controls(*board_, kBoardMemory);
  ASSERT_EQ(log.size(), 2u);
  // 0x30002 travels as its low half, 2, in the value and its high half, 3, in the index.
  EXPECT_EQ(log[0].setup.value, 2);
  EXPECT_EQ(log[0].setup.index, 3);
  // The word goes out low byte first.
  EXPECT_EQ(log[0].data, (Bytes{0x34, 0x12}));
  EXPECT_EQ(log[0].cyusb, GetParam() == 0x8072);
}

}  // namespace
}  // namespace vortaq::wine
