#include "text.h"

#include "platform/platform.h"

namespace vortaq {

std::size_t PosCharFrom(char c, const std::string& s, std::size_t from) {
  if (from == 0 || from > s.size()) return 0;
  const std::size_t at = s.find(c, from - 1);
  return at == std::string::npos ? 0 : at + 1;
}

std::size_t SplitAt(const std::string& s, char c, std::string& left, std::string& right) {
  const std::size_t p = PosCharFrom(c, s, 1);
  if (p == 0) {
    left = s;
    right.clear();
  } else {
    left = s.substr(0, p - 1);
    right = s.substr(p);
  }
  return p;
}

namespace {
int DigitOrMinus(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool IsHexString(const std::string& s) {
  for (char c : s)
    if (DigitOrMinus(c) < 0) return false;
  return true;
}

uint8_t HexDigitValue(char c) {
  const int value = DigitOrMinus(c);
  if (value < 0) {
    // A missing digit reads as the character 0, which the message shows as nothing.
    const std::string shown = c == '\0' ? std::string() : std::string(1, c);
    throw InvalidHexCharacter("Invalid hex character \"" + shown + "\"");
  }
  return static_cast<uint8_t>(value);
}

std::string HexDecode(const std::string& s) {
  std::string bytes((s.size() + 1) / 2, '\0');
  // Last pair first and the second digit of a pair before the first, so the error raised is
  // that of the last bad character.
  for (std::size_t k = bytes.size(); k-- > 0;) {
    const char second = 2 * k + 1 < s.size() ? s[2 * k + 1] : '\0';
    const uint8_t low = HexDigitValue(second);
    const uint8_t high = HexDigitValue(s[2 * k]);
    bytes[k] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

uint32_t HexToInt(const std::string& s) {
  uint32_t value = 0;
  for (char c : s) value = value << 4 | HexDigitValue(c);
  return value;
}

std::string ReadWholeFile(const std::string& path, std::size_t maxBytes) {
  std::string content;
  if (!platform::ReadWholeFile(path, maxBytes, content))
    throw std::runtime_error("cannot read " + path + " (error " + std::to_string(platform::GetLastErrorValue()) + ")");
  return content;
}

std::vector<std::string> SplitLines(const std::string& text) {
  // One CR appended, so that the last line ends like every other.
  const std::string t = text + '\r';
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\r' && t[i] != '\n') continue;
    lines.push_back(t.substr(start, i - start));
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

namespace {

// ":" LL AAAA TT CC: the shortest record has no data and 11 characters.
constexpr std::size_t kMinRecordChars = 11;
constexpr uint8_t kDataRecord = 0x00;

// The record's bytes (count, address, type, data, checksum), or nothing when the line is no
// whole, consistent record.
bool DecodeRecord(const std::string& line, std::string& bytes) {
  if (line.size() < kMinRecordChars || line[0] != ':' || line.size() % 2 == 0) return false;
  const std::string digits = line.substr(1);
  if (!IsHexString(digits)) return false;
  bytes = HexDecode(digits);
  const std::size_t count = static_cast<uint8_t>(bytes[0]);
  if (bytes.size() != count + 5) return false;
  uint8_t sum = 0;
  for (char b : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b));
  return sum == 0;
}

}  // namespace

THexChunks ParseIntelHex(const std::vector<std::string>& lines) {
  THexChunks chunks;
  std::string bytes;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!DecodeRecord(line, bytes)) return {};
    if (static_cast<uint8_t>(bytes[3]) != kDataRecord) continue;
    const auto address = static_cast<uint16_t>(static_cast<uint8_t>(bytes[1]) << 8 | static_cast<uint8_t>(bytes[2]));
    chunks.push_back({address, bytes.substr(4, bytes.size() - 5)});
  }
  return chunks;
}

}  // namespace vortaq
