#pragma once
// The settings string of a serial port: "<rate>,<parity>,<data bits>,<stop bits>",
// for example "9600,e,7,1".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevlo {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };

struct CommSettings {
  std::uint32_t baudRate = 9600;
  Parity parity = Parity::None;
  std::uint8_t dataBits = 8;
  StopBits stopBits = StopBits::One;

  bool operator==(const CommSettings&) const = default;
};

// Parity letters n, o, e, m, s (either case); 4 to 8 data bits; stop bits 1,
// 1.5 or 2; a rate of 1 or more. Returns nothing for any other form. Whether
// a port can run at the rate is for the port to say.
std::optional<CommSettings> ParseCommSettings(std::string_view text);

// The terminal always runs its line with even parity, 7 data bits and
// 1 stop bit, at the rate picked from the list.
std::string TerminalSettingsText(std::string_view rateText);

}  // namespace trevlo
