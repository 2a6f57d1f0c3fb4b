// Checks shared by the family tests: the setup stage of a request field by field, and a check
// run under every rounding mode an application may have set.
#pragma once

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <tuple>

#include "platform/sim/sim.h"

namespace vortaq::test {

// The fields of a setup stage as one printable value: request type, request, wValue, wIndex,
// wLength. Compare with EXPECT_EQ(SetupFields(entry.setup), SetupFields({0x40, 0x18, 1, 2, 0})).
inline std::tuple<int, int, int, int, int> SetupFields(const sim::Setup& s) {
  return {s.requestType, s.request, s.value, s.index, s.length};
}

// For the functions that must round halves to even whatever the caller's rounding mode: runs
// `check` under each mode and checks that the mode is left as it was.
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
