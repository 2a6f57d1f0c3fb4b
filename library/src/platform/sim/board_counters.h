// The 8254 counter/timers of the simulated boards, for tests to script and inspect: per
// counter the mode, the count loaded and the counts that reads return; the gate selection and
// the gate wait, and gate events on pipes 0x82 (gate 0) and 0x86 (gate 1).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sim/sim.h"

namespace vortaq::sim {

struct SimCounter {
  uint8_t mode = 0;         // from the last control word
  uint8_t access = 3;       // read/write bits of the control word (3: low byte, then high byte)
  bool bcd = false;
  bool nullCount = true;    // a control word came and no count since
  bool out = false;         // the OUT pin
  uint16_t load = 0;        // the last count written
  uint16_t count = 0;       // what the next read returns once `script` is empty ...
  int32_t step = 0;         // ... after which `step` is added (a counter that keeps counting)
  std::deque<uint16_t> script;  // counts the next reads return first, one per read

  // The 8254 status byte: OUT, null count, access, mode, BCD.
  uint8_t Status() const {
    return static_cast<uint8_t>((out ? 0x80 : 0) | (nullCount ? 0x40 : 0) | (access << 4) | (mode << 1) |
                                (bcd ? 1 : 0));
  }
};

struct CounterChips {
  std::vector<std::array<SimCounter, 3>> blocks;  // one per 8254 chip of the product
  uint16_t selectedGate = 0;   // wValue of the last gate selection
  bool waiting = false;        // a gate wait is set (request 0x27) and not ended (0x29)
  uint8_t waitGateA = 0;
  uint8_t waitGateB = 0;
  uint8_t latchedExtra = 0;    // the byte after the counts of a latched read
  uint32_t allReads = 0;       // all-counts reads answered (plain and latched)
};

// The number of 8254 chips of a product (0: the product has no counters, and the counter
// requests stall).
uint32_t CounterChipsOf(uint16_t pid);

// Runs `fn(CounterChips&)` with the board's lock held, so a test can script or inspect the
// counters while the library reads them. `fn` must not call the board's own methods.
template <class Fn>
decltype(auto) WithCounters(Board& board, Fn&& fn) {
  CounterChips& chips = board.State<CounterChips>();
  std::lock_guard<std::mutex> lock(board.Mutex());
  return std::forward<Fn>(fn)(chips);
}

// A gate event: the board sends `content` on pipe 0x82 (gate 0) or 0x86 (gate 1), where
// CTR_WaitForGate reads it. The board reports events only while a gate wait is set: false,
// and nothing sent, otherwise.
bool ReleaseGate(Board& board, uint8_t gate, std::array<uint8_t, 2> content);

}  // namespace vortaq::sim
