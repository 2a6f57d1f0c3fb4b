/*
 * Feeds TerminalLines sequences of receive events and checks which line each event shows and what
 * stays buffered at the end. An event shows at most one line, so further complete lines wait for
 * later events, even ones that bring no characters. A last test covers the sending side, where a
 * carriage return is appended to the text.
 */
#include "terminal_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevlo {
namespace {

// One receive event: the characters it brings and the line it shows, if any.
struct Event {
  std::string input;
  std::optional<std::string> shown;
};

struct ReceiveCase {
  const char* name;
  std::vector<Event> events;
  std::string rxBufferAfter;
};

// Has to stand above kReceiveCases, whose rows copy it: objects in one source file are initialized
// in the order of their definitions.
const std::string kLong(70000, 'x');  // more than a 16-bit index can hold

// The row with NUL gives explicit lengths, since a string built from a bare literal would end at
// the NUL.
const ReceiveCase kReceiveCases[] = {
    {"one line in one event", {{"hello\r", "hello"}}, ""},
    {"line in pieces", {{"he", std::nullopt}, {"ll", std::nullopt}, {"o\r", "hello"}}, ""},
    {"two lines in one event: the second waits for the next event",
     {{"AB\rCD\r", "AB"}, {"", "CD"}},
     ""},
    {"waiting line comes out with what the next event brings",
     {{"AB\rCD\r", "AB"}, {"EF", "CD"}, {"\r", "EF"}},
     ""},
    {"line feed of CR LF begins the next line",
     {{"AB\r\n", "AB"}, {"CD\r", "\nCD"}},
     ""},
    {"carriage return alone shows an empty line", {{"\r", ""}}, ""},
    {"text without carriage return stays", {{"partial", std::nullopt}}, "partial"},
    {"event with nothing received and nothing waiting", {{"", std::nullopt}}, ""},
    {"rest after the carriage return stays", {{"AB\rC", "AB"}}, "C"},
    {"three lines drain one per event",
     {{"1\r2\r3\r", "1"}, {"", "2"}, {"", "3"}, {"", std::nullopt}},
     ""},
    {"long text with no carriage return, then its end",
     {{kLong, std::nullopt}, {kLong, std::nullopt}, {"!\rnext", kLong + kLong + "!"}},
     "next"},
    {"carriage return far into the buffer", {{kLong + "\r" + kLong, kLong}}, kLong},
    {"characters beyond 7 bits and NUL pass unchanged",
     {{std::string("\x01\xff\0z\r", 5), std::string("\x01\xff\0z", 4)}},
     ""},
};

TEST(TerminalLines, ReceiveShowsOneLinePerEvent) {
  for (const ReceiveCase& c : kReceiveCases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, because buffered characters carry over from event to event.
    TerminalLines lines;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      const std::optional<std::string> shown = lines.Receive(c.events[i].input);
      // Stops the test on a mismatch, so that the optional read below holds a value on both sides.
      ASSERT_EQ(shown.has_value(), c.events[i].shown.has_value());
      if (shown) {
        EXPECT_EQ(*shown, *c.events[i].shown);
      }
    }
    EXPECT_EQ(lines.RxBuffer(), c.rxBufferAfter);
  }
}

TEST(TerminalLines, SentLineEndsInOneCarriageReturn) {
  EXPECT_EQ(TerminalLines::SendText("hello"), "hello\r");
  EXPECT_EQ(TerminalLines::SendText(""), "\r");
  EXPECT_EQ(TerminalLines::SendText("a\rb"), "a\rb\r");
}

}  // namespace
}  // namespace trevlo
