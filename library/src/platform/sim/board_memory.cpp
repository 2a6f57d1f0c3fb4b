// The flash (on the products that have it) and the board memory words of every simulated board.
#include "platform/sim/board_memory.h"

#include <algorithm>

#include "platform/sim/sim.h"

namespace vortaq::sim {

namespace {

// Serves flash access, sector erase and word memory from state kept per board. InstallMemories
// registers the word request on every board, and the two flash requests only where HasFlash
// accepts the product. Each handler checks its range or size before it changes anything.
constexpr uint8_t kFlash = 0xB5;
constexpr uint8_t kFlashErase = 0xFC;
constexpr uint8_t kBoardMemory = 0x50;

// Reads return what lies before the end; a write that does not fit is refused whole.
Reply FlashAccess(Board& board, const Setup& setup, std::span<const uint8_t> out) {
  std::vector<uint8_t>& flash = board.State<FlashMemory>().bytes;
  // Word addresses become byte offsets: wIndex 1 with wValue 0 is byte 0x20000.
  const std::size_t at = (std::size_t{setup.index} << 16 | setup.value) * 2;
  if (at >= flash.size()) return Reply::Stall();
  if (setup.In()) {
    // The offset is already known to lie inside the flash, so this subtraction cannot wrap.
    const std::size_t n = std::min<std::size_t>(setup.length, flash.size() - at);
    return Reply::Data({flash.begin() + at, flash.begin() + at + n});
  }
  if (out.size() > flash.size() - at) return Reply::Stall();
  // Writing 0x3C over 0xF0 leaves 0x30; only an erase brings bits back to 1.
  for (std::size_t i = 0; i < out.size(); ++i) flash[at + i] &= out[i];
  return Reply::Ok();
}

// wIndex the sector, no data.
Reply FlashErase(Board& board, const Setup& setup, std::span<const uint8_t> out) {
  // The sector bound is checked here because the fill below works on raw iterators.
  if (setup.In() || setup.value != 0 || !out.empty() || setup.index >= FlashMemory::kSectors) return Reply::Stall();
  std::vector<uint8_t>& flash = board.State<FlashMemory>().bytes;
  const auto sector = flash.begin() + setup.index * FlashMemory::kSectorSize;
  std::fill(sector, sector + FlashMemory::kSectorSize, 0xFF);
  return Reply::Ok();
}

Reply BoardMemoryWord(Board& board, const Setup& setup, std::span<const uint8_t> out) {
  const uint32_t address = uint32_t{setup.index} << 16 | setup.value;
  auto& words = board.State<BoardMemoryWords>().words;
  if (setup.In()) {
    // Looking up with find keeps a read from adding an entry to the map.
    const auto it = words.find(address);
    const uint16_t value = it == words.end() ? 0 : it->second;
    return Reply::Data({static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
  }
  if (out.size() != 2) return Reply::Stall();
  words[address] = static_cast<uint16_t>(out[0] | out[1] << 8);
  return Reply::Ok();
}

}  // namespace

bool HasFlash(uint16_t pid) { return pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F); }

void InstallMemories(Board& board) {
  board.OnRequest(kBoardMemory, BoardMemoryWord);
  if (!HasFlash(board.Config().pid)) return;
  board.OnRequest(kFlash, FlashAccess);
  board.OnRequest(kFlashErase, FlashErase);
}

}  // namespace vortaq::sim
