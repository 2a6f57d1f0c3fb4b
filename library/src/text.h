// The library's small text and byte routines, and the Intel HEX reader of the firmware download.
//
// Text here is 8-bit (the system's ANSI code page, or raw bytes) held in std::string; positions
// handed in and out are 1-based, 0 meaning "none".
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vortaq {

// The two bytes of a 16-bit word exchanged.
constexpr uint16_t Swap16(uint16_t w) { return static_cast<uint16_t>((w >> 8) | (w << 8)); }

// Thrown by the hex routines for a character that is not a hex digit.
struct InvalidHexCharacter : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first position i >= from with s[i] == c; 0 when there is none (also when from is 0 or past
// the end).
std::size_t PosCharFrom(char c, const std::string& s, std::size_t from);

// Splits s at its first c: left gets what stands before it, right what follows. Without a c,
// left is s and right empty. Returns the position of the c, or 0.
std::size_t SplitAt(const std::string& s, char c, std::string& left, std::string& right);

// True when every character is 0-9, A-F or a-f (also for an empty string).
bool IsHexString(const std::string& s);

// 0-15 for a hex digit of either case; throws InvalidHexCharacter ("Invalid hex character "c"").
uint8_t HexDigitValue(char c);

// Pairs of hex digits to bytes. An odd count or an invalid character throws; with several bad
// characters the message names the last one (a missing last digit counts as the last).
std::string HexDecode(const std::string& s);

// Hex digits to a number; more than 8 digits keep the last 8, none gives 0. Throws on an invalid
// character.
uint32_t HexToInt(const std::string& s);

// The whole content of a regular file, read to its end (platform::ReadWholeFile: opened once by
// its 8-bit name, without waiting on a pipe or device). Throws std::runtime_error when the path
// is not a regular file, when it cannot be opened or read, or when it holds more than maxBytes.
std::string ReadWholeFile(const std::string& path, std::size_t maxBytes);

// ---- Intel HEX ------------------------------------------------------------------------

// Lines split at CR, LF or CR LF. A text that ends with a line end gives an empty last line; an
// empty text gives one empty line.
std::vector<std::string> SplitLines(const std::string& text);

// One data record: its 16-bit load address and its data bytes.
struct THexChunk {
  uint16_t Addr = 0;
  std::string Data;
  bool operator==(const THexChunk&) const = default;
};
using THexChunks = std::vector<THexChunk>;

// The data records of an Intel HEX file (its lines already upper-cased), in file order. Every
// non-empty line must be a whole record (":", byte count, address, type, data, checksum, all
// hex digits) whose byte count matches its data and whose bytes sum to 0 modulo 256; one bad
// line rejects the file and the result is empty. Records of other types than 00 (end of file,
// extended addresses, start addresses) are checked and then passed over: addresses stay the
// records' own 16-bit ones.
THexChunks ParseIntelHex(const std::vector<std::string>& lines);

}  // namespace vortaq
