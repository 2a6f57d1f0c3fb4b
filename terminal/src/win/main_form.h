#pragma once
// MainForm, the terminal's only window: the port number and rate, the
// Connect/Disconnect button, the conversation box, the line to send and the
// Send button. Its serial-port control is Commo; what the buttons and the
// control's events do is the TerminalSession's.

#include <windows.h>

#include <memory>
#include <string>

#include "serial_port.h"
#include "terminal_session.h"

namespace trevlo {

class MainForm final : public TerminalView {
 public:
  // setCommState: how the serial-port control gives a port its settings
  // (SetCommState unless a test says otherwise).
  explicit MainForm(CommStateSetter setCommState = {}) : setCommState_(std::move(setCommState)) {}
  ~MainForm() override;
  MainForm(const MainForm&) = delete;
  MainForm& operator=(const MainForm&) = delete;

  // Creates and shows the window; false when it cannot be made.
  bool Create(HINSTANCE instance, int show);
  HWND Window() const { return window_; }

  // Runs the calling thread's messages until the window has closed; returns
  // the program's exit code.
  int RunMessageLoop();

  // TerminalView
  void ShowLine(std::string_view line) override;
  void ShowConnected(bool connected) override;
  void ReportError(const std::string& message) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  bool CreateControls();
  void Load();
  void OnCommand(int id, int notification);
  std::string TextOf(HWND control) const;
  std::string SelectedRate() const;

  HWND window_ = nullptr;
  HWND PortLabel = nullptr;
  HWND PortText = nullptr;
  HWND BaudLabel = nullptr;
  HWND BaudCombo = nullptr;
  HWND ConnectBut = nullptr;
  HWND ConvoText = nullptr;
  HWND LineText = nullptr;
  HWND SendBut = nullptr;
  HWND tooltip_ = nullptr;
  HWND focus_ = nullptr;  // the control to give the focus back to on activation
  HFONT font_ = nullptr;
  CommStateSetter setCommState_;

  std::unique_ptr<SerialPort> Commo;
  std::unique_ptr<TerminalSession> session_;
};

}  // namespace trevlo
