// The text routines, the line splitter and the Intel HEX record reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.h"

namespace vortaq::test {
namespace {

using Lines = std::vector<std::string>;

TEST(Text, PosCharFrom) {
  struct Case {
    char c;
    std::string s;
    std::size_t from, expected;
  };
  const Case cases[] = {
      {'a', "banana", 1, 2}, {'a', "banana", 2, 2}, {'a', "banana", 3, 4}, {'a', "banana", 6, 6},
      {'a', "banana", 7, 0}, {'a', "banana", 0, 0}, {'x', "banana", 1, 0}, {'a', "", 1, 0},
      {'\r', "ab\r\r", 4, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(PosCharFrom(c.c, c.s, c.from), c.expected) << c.s << " from " << c.from;
}

TEST(Text, SplitAtTheFirstSeparatorOnly) {
  struct Case {
    std::string s;
    std::size_t position;
    std::string left, right;
  };
  const Case cases[] = {
      {"8001=C:\\fw\\a=b.hex", 5, "8001", "C:\\fw\\a=b.hex"},
      {"no separator", 0, "no separator", ""},
      {"=right", 1, "", "right"},
      {"left=", 5, "left", ""},
      {"", 0, "", ""},
  };
  for (const Case& c : cases) {
    std::string left = "stale", right = "stale";
    EXPECT_EQ(SplitAt(c.s, '=', left, right), c.position) << c.s;
    EXPECT_EQ(left, c.left) << c.s;
    EXPECT_EQ(right, c.right) << c.s;
  }
}

TEST(Text, HexDigitsAndNumbers) {
  EXPECT_TRUE(IsHexString(""));
  EXPECT_TRUE(IsHexString("0123456789abcdefABCDEF"));
  for (const char* s : {"0x1", " 1", "1 ", "G", "-1"}) EXPECT_FALSE(IsHexString(s)) << s;

  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);

  EXPECT_EQ(HexToInt(""), 0u);
  EXPECT_EQ(HexToInt("fF"), 0xFFu);
  EXPECT_EQ(HexToInt("8001"), 0x8001u);
  EXPECT_EQ(HexToInt("123456789"), 0x23456789u);  // the leading 1 is shifted out
  EXPECT_THROW(HexToInt("1G"), InvalidHexCharacter);

  EXPECT_EQ(HexDecode("0A1b"), std::string("\x0A\x1B"));
  EXPECT_EQ(HexDecode(""), "");
}

TEST(Text, HexErrorsNameTheLastBadCharacter) {
  struct Case {
    std::string s;
    std::string message;
  };
  const Case cases[] = {
      {"G0", "Invalid hex character \"G\""},
      {"G0H0", "Invalid hex character \"H\""},
      {"GH", "Invalid hex character \"H\""},  // within a pair the second digit goes first
      {"0A1", "Invalid hex character \"\""},    // the missing last digit
      {"GA1", "Invalid hex character \"\""},
  };
  for (const Case& c : cases) {
    try {
      HexDecode(c.s);
      ADD_FAILURE() << c.s << " decoded";
    } catch (const InvalidHexCharacter& e) {
      EXPECT_EQ(e.what(), c.message) << c.s;
    }
  }
}

TEST(Text, SplitLines) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const Case cases[] = {
      {"x", {"x"}},
      {"", {""}},
      {"x\r\n", {"x", ""}},
      {"x\n", {"x", ""}},
      {"x\r", {"x", ""}},
      {"x\r\ny", {"x", "y"}},
      {"x\n\ry", {"x", "", "y"}},
      {"x\r\r\ny", {"x", "", "y"}},
      {"\n\nx", {"", "", "x"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << testing::PrintToString(c.text);
}

// Records with correct byte counts and checksums.
const std::string kReset = ":03000000020006F5";       // 3 bytes at 0x0000
const std::string kDeadBeef = ":04010000DEADBEEFC3";  // 4 bytes at 0x0100
const std::string kEmptyData = ":00001000F0";         // no data at 0x0010
const std::string kEndOfFile = ":00000001FF";
const std::string kLinearAddress = ":020000040001F9";  // upper address 0x0001
const std::string kSegmentAddress = ":020000021000EC";
const std::string kStartAddress = ":0400000500000100F6";
const std::string kOneByte = ":01123400A514";  // 0xA5 at 0x1234

TEST(IntelHex, AcceptedFiles) {
  struct Case {
    const char* what;
    Lines lines;
    THexChunks chunks;
  };
  const Case cases[] = {
      {"data records in file order", {kDeadBeef, kReset, kEndOfFile},
       {{0x0100, "\xDE\xAD\xBE\xEF"}, {0x0000, std::string("\x02\x00\x06", 3)}}},
      {"empty lines anywhere", {"", kReset, "", "", kOneByte, ""},
       {{0x0000, std::string("\x02\x00\x06", 3)}, {0x1234, "\xA5"}}},
      {"address records apply nothing", {kLinearAddress, kOneByte, kSegmentAddress, kStartAddress, kEndOfFile},
       {{0x1234, "\xA5"}}},
      {"a data record without data", {kEmptyData}, {{0x0010, ""}}},
      {"lower-case digits", {":04010000deadbeefc3"}, {{0x0100, "\xDE\xAD\xBE\xEF"}}},
      {"no data records", {kEndOfFile}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIntelHex(c.lines), c.chunks) << c.what;
}

TEST(IntelHex, OneBadRecordRejectsTheWholeFile) {
  const std::string bad[] = {
      ":03000000020006F4",     // checksum off by one
      ":02000000020006F6",     // byte count 2 with 3 data bytes (the bytes still sum to 0)
      ":04000000020006F4",     // byte count 4 with 3 data bytes
      ":03000000020006F",      // even length
      "03000000020006F5",      // no colon
      ":03000000 020006F5",    // a blank inside
      ":0300000002000GF5",     // not a hex digit
      ":03000000020006F5 ",    // a blank at the end of a line
      ":00",                   // too short for a record
      ":00000000",             // two digits short of an empty record
      ":",
  };
  for (const std::string& line : bad) {
    EXPECT_TRUE(ParseIntelHex({kReset, line, kDeadBeef}).empty()) << line;
    EXPECT_TRUE(ParseIntelHex({line}).empty()) << line;
  }
}

}  // namespace
}  // namespace vortaq::test
