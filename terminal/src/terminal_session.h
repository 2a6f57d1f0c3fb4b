#pragma once
// What the terminal's window does when its buttons are clicked and when the
// serial-port control reports an event, apart from the window itself.

#include <string>
#include <string_view>

#include "comm_control.h"
#include "terminal_lines.h"

namespace trevlo {

// What the session asks of its window.
class TerminalView {
 public:
  virtual ~TerminalView() = default;
  // Appends one line to the conversation box and scrolls to it.
  virtual void ShowLine(std::string_view line) = 0;
  // Connect button caption and Send button follow the connection state.
  virtual void ShowConnected(bool connected) = 0;
  // Tells the user that a request failed; the program goes on.
  virtual void ReportError(const std::string& message) = 0;
};

class TerminalSession {
 public:
  TerminalSession(CommControl& commo, TerminalView& view) : Commo_(commo), view_(view) {}

  // Connect button: connects with the port number the port text begins with
  // and the picked rate, or disconnects when connected. A connection that
  // fails is reported and leaves the session disconnected.
  void ConnectClick(std::string_view portText, std::string_view rateText);

  // Send button: sends the line ended by a carriage return and shows it.
  void SendClick(std::string_view lineText);

  // The control's event: on received characters shows at most one line.
  void OnComm(int commEvent);

  // The window closes: a connected port is released.
  void Close();

  bool Connected() const { return connected_; }
  const TerminalLines& Lines() const { return lines_; }

 private:
  void Connect(std::string_view portText, std::string_view rateText);
  void Disconnect();

  CommControl& Commo_;
  TerminalView& view_;
  TerminalLines lines_;
  // The only record of the connection state; the window shows it.
  bool connected_ = false;
};

}  // namespace trevlo
