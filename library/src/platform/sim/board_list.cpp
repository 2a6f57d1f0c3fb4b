// The list of boards to plug at start: VORTAQ_SIM_BOARDS = PID:DRIVER[:SERIAL],...
#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/sim/sim.h"

namespace vortaq::sim {

namespace {

// Turns the text list of boards into configurations, dropping entries it cannot read.
// ParseBoardList splits at commas, and ParseEntry splits each entry at colons and validates its
// fields. Split and Trim return views into the caller's text, which must outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Hex digits (an optional 0x in front), at most `maxDigits` of them.
std::optional<uint64_t> ParseHex(std::string_view s, std::size_t maxDigits) {
  // The prefix does not count towards the limit, so 0x8060 passes as four digits. A bare 0x keeps
  // its x and fails the digit check below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    // Each digit shifts in four bits: 1A gives 1, then 26. The callers allow at most 16 digits,
    // which just fill the 64 bits.
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

std::optional<Driver> ParseDriver(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "cyusb") return Driver::CyUSB;
  if (lower == "winusb") return Driver::WinUSB;
  if (lower == "fx2") return Driver::Loader;
  return std::nullopt;
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = s.find(separator, at);
    // Empty parts are kept, so a text without separators gives one part and a trailing separator
    // adds an empty one.
    parts.push_back(Trim(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// Why an entry cannot be read, or nothing.
std::optional<std::string> ParseEntry(std::string_view entry, BoardConfig& config) {
  const std::vector<std::string_view> fields = Split(entry, ':');
  if (fields.size() < 2 || fields.size() > 3) return "expected PID:DRIVER[:SERIAL]";
  const std::optional<uint64_t> pid = ParseHex(fields[0], 4);
  if (!pid) return "the product ID is not 1 to 4 hex digits";
  const std::optional<Driver> driver = ParseDriver(fields[1]);
  if (!driver) return "the driver is not cyusb, winusb or fx2";
  std::optional<uint64_t> serial = 0;
  // A missing serial means 0, but an empty one after a second colon is an error.
  if (fields.size() == 3 && !(serial = ParseHex(fields[2], 16))) return "the serial number is not 1 to 16 hex digits";
  // The configuration is touched only once all fields have parsed.
  config.pid = static_cast<uint16_t>(*pid);
  config.driver = *driver;
  config.serial = *serial;
  return std::nullopt;
}

}  // namespace

std::vector<BoardConfig> ParseBoardList(std::string_view list, std::vector<std::string>* problems) {
  std::vector<BoardConfig> boards;
  for (std::string_view entry : Split(list, ',')) {
    // Tolerates an empty list and stray or trailing commas without reporting a problem.
    if (entry.empty()) continue;
    BoardConfig config;
    if (std::optional<std::string> problem = ParseEntry(entry, config)) {
      // Reporting is optional; with a null pointer the entry is dropped silently.
      if (problems) problems->push_back("ignoring \"" + std::string(entry) + "\": " + *problem);
      continue;
    }
    boards.push_back(std::move(config));
  }
  return boards;
}

}  // namespace vortaq::sim
