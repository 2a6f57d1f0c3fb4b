/*
 * Turns button clicks and port events into calls on the CommControl and reports the outcome
 * through the TerminalView. ConnectClick picks Connect or Disconnect by connected_, which becomes
 * true only after both the settings and the opening have succeeded. Received characters go from
 * Input through TerminalLines to ShowLine.
 */
#include "terminal_session.h"

#include <optional>

#include "comm_settings.h"
#include "port_number.h"

namespace trevlo {
namespace {

// Gives for example "Cannot open COM port 5: the port is in use (error 5).", so a description
// comes without a final full stop.
std::string Failure(std::string what, const CommStatus& status) {
  what += ": ";
  what += status.description;
  what += " (error " + std::to_string(status.error) + ").";
  return what;
}

}  // namespace

void TerminalSession::ConnectClick(std::string_view portText, std::string_view rateText) {
  if (connected_) {
    Disconnect();
  } else {
    Connect(portText, rateText);
  }
}

// The port number and the settings are given before SetPortOpen, which uses them. Each failure
// returns with connected_ still false.
void TerminalSession::Connect(std::string_view portText, std::string_view rateText) {
  const std::optional<std::int16_t> port = ParsePortNumber(portText);
  if (!port) {
    view_.ReportError("The port number \"" + std::string(portText) + "\" is out of range.");
    return;
  }
  Commo_.SetCommPort(*port);
  const std::string settings = TerminalSettingsText(rateText);
  if (const CommStatus status = Commo_.SetSettings(settings); !status.ok()) {
    view_.ReportError(Failure("Cannot use the settings \"" + settings + "\"", status));
    return;
  }
  if (const CommStatus status = Commo_.SetPortOpen(true); !status.ok()) {
    view_.ReportError(Failure("Cannot open COM port " + std::to_string(*port), status));
    return;
  }
  connected_ = true;
  view_.ShowConnected(true);
}

// The session counts as disconnected even when closing reports a failure, so the next click
// connects again.
void TerminalSession::Disconnect() {
  const CommStatus status = Commo_.SetPortOpen(false);
  connected_ = false;
  view_.ShowConnected(false);
  if (!status.ok()) {
    view_.ReportError(Failure("Closing COM port " + std::to_string(Commo_.CommPort()), status));
  }
}

void TerminalSession::SendClick(std::string_view lineText) {
  // The Send button is enabled only while connected.
  if (!connected_) return;
  if (const CommStatus status = Commo_.Output(TerminalLines::SendText(lineText)); !status.ok()) {
    // A line that did not go out is not echoed.
    view_.ReportError(Failure("Cannot send to COM port " + std::to_string(Commo_.CommPort()), status));
    return;
  }
  view_.ShowLine(lineText);
}

void TerminalSession::OnComm(int commEvent) {
  if (commEvent != kComEvReceive) return;
  // Receive is called even when Input is empty, since a line left by an earlier event can come out
  // now.
  if (const std::optional<std::string> line = lines_.Receive(Commo_.Input())) {
    view_.ShowLine(*line);
  }
}

void TerminalSession::Close() {
  if (connected_) {
    // The window is going away: nothing is left to tell the user, and closing
    // releases the port whatever its status says.
    (void)Commo_.SetPortOpen(false);
    connected_ = false;
  }
}

}  // namespace trevlo
