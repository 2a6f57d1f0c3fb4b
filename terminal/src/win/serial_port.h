#pragma once
// The serial-port control of the terminal, on the Win32 communications API.
//
// A reader thread owned by the control waits for characters on the open
// port, adds them to the control's receive buffer and posts the receive
// event to a window, so that the event is handled on that window's
// (user-interface) thread. Input takes the buffered characters out; Output
// writes on the caller's thread and returns when the port has taken them.

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "comm_control.h"
#include "comm_settings.h"

namespace trevlo {

// Fills the fields of a DCB that the settings decide, and the fixed ones of
// the terminal's line: binary mode, no flow control, DTR and RTS asserted,
// no character replaced, no stop on errors. Other fields are left as read.
void ApplySettings(const CommSettings& settings, DCB& dcb);

// Gives an open port its line settings; false, with the thread's error
// code set, when the port does not take them. The control uses
// SetCommState; tests on a line that cannot carry the settings (a
// pseudo-terminal) give their own.
using CommStateSetter = std::function<bool(HANDLE port, DCB& dcb)>;

class SerialPort final : public CommControl {
 public:
  // The receive event arrives at `window` as `message` with the CommEvent
  // code as wParam.
  SerialPort(HWND window, UINT message, CommStateSetter setCommState = {});
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  void SetCommPort(std::int16_t port) override { port_ = port; }
  std::int16_t CommPort() const override { return port_; }
  CommStatus SetSettings(std::string_view settings) override;
  CommStatus SetPortOpen(bool open) override;
  bool PortOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }
  CommStatus Output(std::string_view text) override;
  std::string Input() override;

 private:
  CommStatus Open();
  void Close();
  void ReadUntilStopped();

  const HWND window_;
  const UINT message_;
  const CommStateSetter setCommState_;
  std::int16_t port_ = 1;
  CommSettings settings_;

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = nullptr;   // manual-reset event: the reader ends
  HANDLE writeDone_ = nullptr;
  std::thread reader_;      // runs only while the port is open; joined by Close

  std::mutex inputLock_;    // guards input_ between the reader and Input
  std::string input_;       // received characters not yet taken by Input
};

}  // namespace trevlo
