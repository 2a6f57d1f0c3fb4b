#pragma once
// What the terminal's window asks of its serial-port control: the port by
// number, the settings string, opening and closing, output, input and the
// receive event.

#include <cstdint>
#include <string>
#include <string_view>

namespace trevlo {

// CommEvent code of the receive event: characters have arrived.
inline constexpr int kComEvReceive = 2;

// The outcome of a request to the control.
struct CommStatus {
  std::uint32_t error = 0;  // 0 for success, otherwise a Windows error number
  std::string description;  // what went wrong, in words for the user

  bool ok() const { return error == 0; }
};

class CommControl {
 public:
  virtual ~CommControl() = default;

  // CommPort: the number of the port that the next opening opens.
  virtual void SetCommPort(std::int16_t port) = 0;
  virtual std::int16_t CommPort() const = 0;

  // Settings: "<rate>,<parity>,<data bits>,<stop bits>", used by the next
  // opening. A string of another form is refused.
  virtual CommStatus SetSettings(std::string_view settings) = 0;

  // PortOpen: true opens the port with the current CommPort and Settings
  // (refused when the number is not a port, the port is absent or in use,
  // or it does not take the settings); false closes it. Closing always
  // releases the port.
  virtual CommStatus SetPortOpen(bool open) = 0;
  virtual bool PortOpen() const = 0;

  // Output: sends the characters of the text to the open port.
  virtual CommStatus Output(std::string_view text) = 0;

  // Input: the characters received and not yet taken, taken out of the
  // control's receive buffer.
  virtual std::string Input() = 0;
};

}  // namespace trevlo
