#pragma once
// Line handling of the terminal: received characters are gathered until a
// carriage return ends a line; a sent line is ended by one carriage return.

#include <optional>
#include <string>
#include <string_view>

namespace trevlo {

inline constexpr char kCarriageReturn = '\r';

class TerminalLines {
 public:
  // One receive event: appends the characters the port delivered to RxBuffer
  // and takes out the first complete line, without its carriage return.
  // Only one line is taken per event; further complete lines wait in
  // RxBuffer for later events. Line feeds are ordinary characters.
  std::optional<std::string> Receive(std::string_view input);

  // The received characters not yet shown. Connecting and disconnecting do
  // not touch it.
  const std::string& RxBuffer() const { return RxBuffer_; }

  // What goes to the port for a typed line: the line and one carriage
  // return, no line feed.
  static std::string SendText(std::string_view line);

 private:
  // Its length is limited only by memory: a device that sends no carriage
  // return for a long time must not make the search for one wrap around.
  std::string RxBuffer_;
};

}  // namespace trevlo
