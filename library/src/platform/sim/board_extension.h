// The extension requests of a simulated board, which tests inspect through
// board.State<ExtensionState>() while holding board.Mutex(): the clock synchronisation (request
// 0xC4, on products with custom clocks) and the extension debounce (request 0x18, on products
// with debounced inputs). The range limits live in the EEPROM at 0x1D00 like any other cell.
#pragma once

#include <cstdint>
#include <vector>

namespace vortaq::sim {

struct ExtensionState {
  bool synced = false;         // a sync request has come
  uint8_t syncDivisor = 0;     // 0: synchronisation off
  uint8_t syncThirds[3] = {};  // the three values, in thirds
  uint16_t debounceCounts = 0;
  // The debounce state read sends the debounced levels of the lines, then the lines that changed
  // since the previous such read; these are the levels it last sent.
  std::vector<uint8_t> reportedLevels;
};

}  // namespace vortaq::sim
