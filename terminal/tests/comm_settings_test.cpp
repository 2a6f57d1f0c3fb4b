/*
 * Runs a table of settings strings through ParseCommSettings, comparing the result with the
 * expected fields, or with nothing where the text must be refused. A second test joins the two
 * directions: what TerminalSettingsText builds from a rate must parse back to that rate with even
 * parity, seven data bits and one stop bit.
 */
#include "comm_settings.h"

#include <gtest/gtest.h>

#include <optional>

namespace trevlo {
namespace {

struct SettingsCase {
  const char* text;
  std::optional<CommSettings> settings;
};

// Data bits 4 and 8 pass while 3 and 9 fail, which fixes both ends of the range. A rate of ten
// nines does not fit in 32 bits and must be refused, not wrapped.
const SettingsCase kSettingsCases[] = {
    {"9600,e,7,1", CommSettings{9600, Parity::Even, 7, StopBits::One}},
    {"110,E,7,1", CommSettings{110, Parity::Even, 7, StopBits::One}},
    {"256000,n,8,2", CommSettings{256000, Parity::None, 8, StopBits::Two}},
    {"1200,o,5,1.5", CommSettings{1200, Parity::Odd, 5, StopBits::OneAndHalf}},
    {"300,m,4,1", CommSettings{300, Parity::Mark, 4, StopBits::One}},
    {"300,s,6,1", CommSettings{300, Parity::Space, 6, StopBits::One}},
    {"", std::nullopt},
    {"9600", std::nullopt},
    {"9600,e,7", std::nullopt},
    {"9600,e,7,1,", std::nullopt},
    {",e,7,1", std::nullopt},
    {"0,e,7,1", std::nullopt},
    {"96x0,e,7,1", std::nullopt},
    {"-9600,e,7,1", std::nullopt},
    {"9600,x,7,1", std::nullopt},
    {"9600,ee,7,1", std::nullopt},
    {"9600,e,9,1", std::nullopt},
    {"9600,e,3,1", std::nullopt},
    {"9600,e,7,3", std::nullopt},
    {"9600, e,7,1", std::nullopt},
    {"9999999999,e,7,1", std::nullopt},
};

TEST(CommSettings, ParsesRateParityDataAndStopBits) {
  for (const SettingsCase& c : kSettingsCases) {
    SCOPED_TRACE(std::string("settings \"") + c.text + "\"");
    EXPECT_EQ(ParseCommSettings(c.text), c.settings);
  }
}

TEST(CommSettings, TerminalRunsSevenEvenOne) {
  EXPECT_EQ(TerminalSettingsText("9600"), "9600,e,7,1");
  EXPECT_EQ(ParseCommSettings(TerminalSettingsText("56000")),
            (CommSettings{56000, Parity::Even, 7, StopBits::One}));
}

}  // namespace
}  // namespace trevlo
