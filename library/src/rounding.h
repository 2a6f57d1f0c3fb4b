// Rounding that does not depend on the calling application's floating-point settings.
#pragma once

#include <cfenv>

namespace vortaq {

// Within its scope halves round to even (std::nearbyint) and floating-point traps are masked,
// whatever the calling application has set; the caller's environment comes back afterwards.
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
