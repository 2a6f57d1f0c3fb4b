/*
 * Checks ParsePortNumber against a table of texts: the number at the start counts, what follows it
 * is ignored, and a text that begins with no number gives 0, not an empty result.
 */
#include "port_number.h"

#include <gtest/gtest.h>

#include <optional>

namespace trevlo {
namespace {

struct PortCase {
  const char* text;
  std::optional<std::int16_t> port;  // nothing: out of the signed 16-bit range
};

const PortCase kPortCases[] = {
    {"5", 5},
    {"12", 12},
    {"007", 7},
    {" 3", 3},
    {"\t4", 4},
    {"+6", 6},
    {"3.5", 4},  // halves go to the even neighbour
    {"2.5", 2},
    {"4.5", 4},
    {"-2.5", -2},
    {"2.4999", 2},
    {"2.51", 3},
    {".5", 0},
    {"1.", 1},
    {"7x", 7},
    {"7 8", 7},
    {"1e1", 10},
    {"25E-1", 2},
    {"1e", 1},
    {"1e+", 1},
    {"1.5e0x", 2},
    {"-3", -3},
    {"", 0},
    {"x7", 0},
    {"COM5", 0},
    {".", 0},
    {"-", 0},
    {"e5", 0},
    {"32767", 32767},
    {"-32768", -32768},
    {"32767.5", std::nullopt},  // rounds to 32768
    {"32767.4", 32767},
    {"-32768.5", -32768},       // rounds to the even -32768
    {"-32769", std::nullopt},
    {"99999", std::nullopt},
    {"1e400", std::nullopt},
    {"1e-400", 0},
    {"0.000000000000000000000000000000000000000000000000000000000000000000000001", 0},
};

TEST(PortNumber, TextBeginsWithNumberRoundedHalfToEven) {
  for (const PortCase& c : kPortCases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    EXPECT_EQ(ParsePortNumber(c.text), c.port);
  }
}

}  // namespace
}  // namespace trevlo
