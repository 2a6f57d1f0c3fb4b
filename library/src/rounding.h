// Rounding of the library's arithmetic: halves to even whatever the calling application has set.
#pragma once

#include <cfenv>

namespace vortaq {

// Runs the enclosed arithmetic with halves rounded to even and with floating-point traps
// masked, whatever the calling application has set; the caller's environment comes back
// afterwards.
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
