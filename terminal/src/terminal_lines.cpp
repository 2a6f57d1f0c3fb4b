/*
 * Splits received characters at carriage returns: after "A\rB\r" arrives, Receive gives "A" and
 * keeps "B\r", which the next call gives even for empty input.
 */
#include "terminal_lines.h"

namespace trevlo {

std::optional<std::string> TerminalLines::Receive(std::string_view input) {
  RxBuffer_.append(input);
  const std::string::size_type end = RxBuffer_.find(kCarriageReturn);
  if (end == std::string::npos) return std::nullopt;
  std::string line = RxBuffer_.substr(0, end);
  RxBuffer_.erase(0, end + 1);
  return line;
}

std::string TerminalLines::SendText(std::string_view line) {
  std::string text(line);
  text += kCarriageReturn;
  return text;
}

}  // namespace trevlo
