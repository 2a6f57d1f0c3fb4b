// The library's small text and byte routines.
#pragma once

#include <cstdint>

namespace vortaq {

// The two bytes of a 16-bit word exchanged.
constexpr uint16_t Swap16(uint16_t w) { return static_cast<uint16_t>((w >> 8) | (w << 8)); }

}  // namespace vortaq
