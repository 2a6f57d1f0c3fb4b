// Rounding of doubles the way the boards' values are defined: halves go to the even neighbour,
// whatever rounding mode and floating-point traps the calling application has set.
#pragma once

#include <cfenv>

namespace vortaq {

// For its lifetime: round to nearest (std::nearbyint then rounds halves to even) with the
// floating-point traps masked, so that an overflowing division gives infinity rather than a
// fault. The caller's environment comes back afterwards.
class NearestRoundingScope {
 public:
  NearestRoundingScope() {
    std::feholdexcept(&saved_);
    std::fesetround(FE_TONEAREST);
  }
  ~NearestRoundingScope() { std::fesetenv(&saved_); }
  NearestRoundingScope(const NearestRoundingScope&) = delete;
  NearestRoundingScope& operator=(const NearestRoundingScope&) = delete;

 private:
  std::fenv_t saved_;
};

}  // namespace vortaq
