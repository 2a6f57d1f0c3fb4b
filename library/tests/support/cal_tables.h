// Calibration tables as the calibration tests build them, for the Linux and the Windows tests:
// 65536 words, one for each raw count, and the bytes of a table file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vortaq::test {

using Words = std::vector<uint16_t>;

inline constexpr uint32_t kTableWords = 65536;

// The table whose entry r is f(r).
template <class F>
Words TableOf(F f) {
  Words w(kTableWords);
  for (uint32_t r = 0; r < kTableWords; ++r) w[r] = static_cast<uint16_t>(f(r));
  return w;
}

// The words as a table file holds them: little-endian, one after the other.
inline std::string FileBytes(const Words& words) {
  std::string bytes;
  for (uint16_t w : words) {
    bytes.push_back(static_cast<char>(w & 0xFF));
    bytes.push_back(static_cast<char>(w >> 8));
  }
  return bytes;
}

}  // namespace vortaq::test
