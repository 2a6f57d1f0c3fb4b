// Runs a check under every rounding mode an application may have set, for the functions that
// must round halves to even whatever the mode, and checks that each leaves the mode as it was.
#pragma once

#include <gtest/gtest.h>

#include <cfenv>

namespace vortaq::test {

template <class Check>
void UnderEveryRoundingMode(Check&& check) {
  const struct {
    int mode;
    const char* name;
  } modes[] = {{FE_TONEAREST, "to nearest"}, {FE_UPWARD, "upward"}, {FE_DOWNWARD, "downward"},
               {FE_TOWARDZERO, "toward zero"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(std::fesetround(m.mode), 0);
    check();
    const int after = std::fegetround();
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(after, m.mode) << "the caller's rounding mode was not restored";
  }
}

}  // namespace vortaq::test
