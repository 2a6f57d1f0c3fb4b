// The 8254 counter/timers: what other families use besides the exports (CTR_8254Mode,
// CTR_StartOutputFreq and the rest, declared in vortaq.h).
#pragma once

#include <cstdint>
#include <span>

#include "core/status.h"
#include "vortaq.h"

namespace vortaq {

// A board's 8254 chips are counter blocks of three counters each.
inline constexpr uint32_t kCountersPerBlock = 3;

// One counter as the board addresses it.
struct CounterAddress {
  uint32_t block = 0;
  uint32_t counter = 0;
  // Its element in the all-counts block: block 0 counters 0-2, then block 1, ...
  uint32_t Flat() const { return kCountersPerBlock * block + counter; }
};

// Turns a caller's (BlockIndex, CounterIndex) into a counter of a board with `blocks` counter
// blocks. A non-zero BlockIndex names the block and CounterIndex (0-2) the counter in it; with
// BlockIndex 0, CounterIndex is a flat number over all blocks (0 to 3 x blocks - 1). Anything
// else answers 487.
Status NormalizeCounterIndex(uint32_t blocks, uint32_t BlockIndex, uint32_t CounterIndex,
                             CounterAddress& address);

// The two counts of a block's cascade for a wanted frequency: counter 1 (rate generator)
// divides RootClock by DivisorA, counter 2 (square wave) divides that by DivisorB, so the
// frequency out is RootClock / (DivisorA x DivisorB). Candidates run from the square root of
// the total division down to 2; the closest wins, an exact one at once, and of equal ones the
// first (larger DivisorB). On success Hz is overwritten with the frequency the divisors give.
//
// Answers 13 and changes nothing when no pair of 16-bit counts gives Hz: Hz not positive or
// not a number, or so low (below about RootClock / 65535^2) that a count would not fit its
// counter. The caller sends the divisors; nothing is sent here.
[[nodiscard]] Status FindClockDivisors(double& Hz, uint16_t& DivisorA, uint16_t& DivisorB,
                                       double RootClock);

// Reads every count of a resolved slot (request 0x25) into `counts`, which must hold 3 counts
// per block of the board: 0, a transfer status, 38 for a short reply (nothing stored), 1349
// for a board without counters, 87 when `counts` does not match the board's counters.
Status ReadAllCounts(uint32_t slot, std::span<uint16_t> counts);

}  // namespace vortaq
