/*
 * Builds and parses the settings string of a port. ParseCommSettings cuts the text at its commas,
 * hands rate, parity and stop bits to a parser each and checks the data bits itself; one bad field
 * rejects the whole string. Blanks are not trimmed, and the fields are views into the caller's
 * text.
 */
#include "comm_settings.h"

#include <vector>

namespace trevlo {
namespace {

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::string_view::size_type comma = text.find(',');
    // Empty fields are kept: "9600,e,7," gives four fields, the last one empty, and an empty text
    // gives one empty field.
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::uint32_t> ParseRate(std::string_view field) {
  // Nine digits at most keep the rate below 1,000,000,000, which fits 32 bits without overflow.
  if (field.empty() || field.size() > 9) return std::nullopt;
  std::uint32_t rate = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    rate = rate * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (rate == 0) return std::nullopt;
  return rate;
}

std::optional<Parity> ParseParity(std::string_view field) {
  if (field.size() != 1) return std::nullopt;
  switch (field[0]) {
    case 'n': case 'N': return Parity::None;
    case 'o': case 'O': return Parity::Odd;
    case 'e': case 'E': return Parity::Even;
    case 'm': case 'M': return Parity::Mark;
    case 's': case 'S': return Parity::Space;
    default: return std::nullopt;
  }
}

std::optional<StopBits> ParseStopBits(std::string_view field) {
  if (field == "1") return StopBits::One;
  if (field == "1.5") return StopBits::OneAndHalf;
  if (field == "2") return StopBits::Two;
  return std::nullopt;
}

}  // namespace

std::optional<CommSettings> ParseCommSettings(std::string_view text) {
  const std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() != 4) return std::nullopt;
  const auto rate = ParseRate(fields[0]);
  const auto parity = ParseParity(fields[1]);
  const auto stopBits = ParseStopBits(fields[3]);
  if (!rate || !parity || !stopBits) return std::nullopt;
  // Exactly one character, so "7" gives 7 and "07" gives nothing.
  if (fields[2].size() != 1 || fields[2][0] < '4' || fields[2][0] > '8') return std::nullopt;
  return CommSettings{*rate, *parity, static_cast<std::uint8_t>(fields[2][0] - '0'), *stopBits};
}

std::string TerminalSettingsText(std::string_view rateText) {
  std::string text(rateText);
  text += ",e,7,1";
  return text;
}

}  // namespace trevlo
