// The simulated boards' memories beside the EEPROM: the flash of the boards that have one and
// the 16-bit board memory words. Tests read and preset them through board.State<...>().
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace vortaq::sim {

// 32 sectors of 64 KiB, erased to 0xFF. Request 0xB5 reads and writes at word addresses
// (wValue low 16 bits, wIndex high bits); 0xFC erases the sector in wIndex. A write can only
// clear bits, as on the chip: writing over unerased data leaves the AND of old and new.
struct FlashMemory {
  static constexpr std::size_t kSectorSize = 0x10000;
  static constexpr std::size_t kSectors = 32;
  static constexpr std::size_t kSize = kSectorSize * kSectors;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize, 0xFF);
};

// Request 0x50: one word at the 32-bit address wIndex:wValue, little-endian. Unwritten words
// read 0.
struct BoardMemoryWords {
  std::map<uint32_t, uint16_t> words;
};

// Whether a simulated board of this product has the flash.
bool HasFlash(uint16_t pid);

}  // namespace vortaq::sim
