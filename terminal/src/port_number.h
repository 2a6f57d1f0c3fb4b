#pragma once
// The port number typed in the Port box.

#include <cstdint>
#include <optional>
#include <string_view>

namespace trevlo {

// The numeric value the text begins with (0 when it does not begin with a
// number), rounded to the nearest integer with halves to even. Leading blanks
// are skipped; a sign, a decimal point and an exponent are taken as part of
// the number. Returns nothing when the rounded value does not fit a signed
// 16-bit port number.
std::optional<std::int16_t> ParsePortNumber(std::string_view text);

}  // namespace trevlo
