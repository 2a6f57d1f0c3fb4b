// Floating-point work that must come out the same whatever the calling application set.
#pragma once

#include <cfenv>

namespace vortaq {

// For its lifetime: halves round to even (std::nearbyint and every operation round to nearest)
// and floating-point traps are masked, whatever rounding mode and traps the application set.
// The application's environment, its exception flags included, comes back afterwards.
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
