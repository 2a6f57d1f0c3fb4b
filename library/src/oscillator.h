// The programmable oscillator (LTC6903/LTC6904) that clocks the digital stream and the analog
// output that runs over it: its 16-bit control word for a frequency.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace vortaq {

// The highest frequency the oscillator makes; requests above it are clamped.
inline constexpr double kOscMaxHz = 40000000.0;

// The oscillator word for `hz`, byte-swapped so that storing it little-endian lays out the high
// byte first, as the board reads it. On success `hz` becomes the frequency the word gives: a
// request above 40 MHz is clamped first, one below 1039 Hz gives word 0 (1039 Hz).
// A frequency that is zero, negative or not finite has no word: 87, and `hz` and `word` are
// left as they were. (A caller for whom 0 Hz means "clock off" handles it before calling.)
Status OscWordFromHz(double& hz, uint16_t& word);

}  // namespace vortaq
