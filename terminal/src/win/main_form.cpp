/*
 * Draws the terminal's window and joins it to the serial port and the session. WindowProc finds
 * the MainForm stored with the window and passes messages to Handle, which builds the port, the
 * session and the controls on WM_CREATE, forwards clicks and port events to the session, and
 * closes it on WM_DESTROY. The session answers through ShowLine, ShowConnected and ReportError.
 * The port's reader thread reaches the form only by a posted message, so the controls are used on
 * the window's own thread.
 */
#include "main_form.h"

#include <commctrl.h>

#include <array>
#include <vector>

#include "control_ids.h"

namespace trevlo {
namespace {

// The window is laid out in twips, 1440 to the inch.
constexpr int kClientTwips = 4455;

struct Placement {
  int left, top, width, height;
};

constexpr Placement kPortLabelAt{0, 120, 735, 255};
constexpr Placement kPortTextAt{120, 360, 495, 315};
constexpr Placement kBaudLabelAt{840, 120, 1575, 255};
constexpr Placement kBaudComboAt{720, 360, 1935, 315};
constexpr Placement kConnectButAt{2760, 330, 1575, 375};
constexpr Placement kConvoTextAt{120, 840, 4215, 3135};
constexpr Placement kLineTextAt{120, 4065, 3495, 315};
constexpr Placement kSendButAt{3720, 4035, 615, 375};

// These texts fill the rate list in this order, and the picked one goes unchanged into the
// settings string, so each must have a form ParseRate accepts.
constexpr std::array<const char*, 13> kRates = {"110",   "300",   "600",   "1200",  "2400",
                                                "9600",  "14400", "19200", "28800", "38400",
                                                "56000", "128000", "256000"};

constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

int ScreenDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

// MulDiv keeps a 64-bit product and rounds to the nearest: at 96 dpi one pixel is 15 twips, so
// 4455 twips give 297 pixels.
int Pixels(int twips, int dpi) { return MulDiv(twips, dpi, 1440); }

// The conversation box is read-only: Tab moves on from it as from the other
// controls instead of being taken as input by a multi-line box.
LRESULT CALLBACK ConvoTextProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR) {
  if (message == WM_NCDESTROY) RemoveWindowSubclass(window, &ConvoTextProc, id);
  const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
  // DLGC_WANTALLKEYS claims Tab as well, so clearing DLGC_WANTTAB alone would not be enough.
  if (message == WM_GETDLGCODE) return result & ~static_cast<LRESULT>(DLGC_WANTALLKEYS | DLGC_WANTTAB);
  return result;
}

}  // namespace

// The window goes first: destroying it sends WM_DESTROY to Handle while the session and the port
// still exist, and its controls use font_ until they are gone. window_ is null here when the user
// has already closed the window.
MainForm::~MainForm() {
  if (window_) DestroyWindow(window_);
  if (font_) DeleteObject(font_);
}

bool MainForm::Create(HINSTANCE instance, int show) {
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &MainForm::WindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kMainFormClass;
  // The class stays registered after a form is gone, so a second form in the same process finds it
  // there and uses it.
  if (!RegisterClassExA(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  const int dpi = ScreenDpi();
  RECT frame{0, 0, Pixels(kClientTwips, dpi), Pixels(kClientTwips, dpi)};
  AdjustWindowRectEx(&frame, kFormStyle, FALSE, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;

  // WindowProc gets the form's pointer with WM_NCCREATE and sets window_ before this call returns,
  // so the result is only tested for null.
  if (!CreateWindowExA(0, kMainFormClass, kMainFormCaption, kFormStyle, left, top, width, height, nullptr,
                       nullptr, instance, this)) {
    return false;
  }
  ShowWindow(window_, show);
  UpdateWindow(window_);
  SetFocus(LineText);
  return true;
}

int MainForm::RunMessageLoop() {
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    // The dialog manager moves the focus with Tab in the order the controls
    // were made; it dispatches the window's other messages too.
    if (window_ && IsDialogMessageA(window_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return static_cast<int>(message.wParam);
}

LRESULT CALLBACK MainForm::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_NCCREATE carries the pointer given to CreateWindowExA. Storing it here lets later messages,
  // WM_CREATE among them, reach the form; messages that come earlier get the default handling.
  if (message == WM_NCCREATE) {
    auto* form = static_cast<MainForm*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
    form->window_ = window;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<MainForm*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (!form) return DefWindowProcA(window, message, wParam, lParam);
  const LRESULT result = form->Handle(message, wParam, lParam);
  // WM_NCDESTROY is the last message of a window. Clearing both links keeps the destructor from
  // destroying the window again and the message loop from using a dead handle.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    form->window_ = nullptr;
  }
  return result;
}

LRESULT MainForm::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      // The port comes first because the session is given a reference to it, and both must exist
      // before a control can send a command.
      Commo = std::make_unique<SerialPort>(window_, kCommEventMessage, setCommState_);
      session_ = std::make_unique<TerminalSession>(*Commo, *this);
      if (!CreateControls()) return -1;
      Load();
      return 0;

    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return 0;

    case kCommEventMessage:
      session_->OnComm(static_cast<int>(wParam));
      return 0;

    // A read-only edit box asks for its colours with this message, not with WM_CTLCOLOREDIT, so
    // the conversation box gets its white on black here. Stock and system brushes belong to
    // Windows and are not deleted.
    case WM_CTLCOLORSTATIC: {
      const HWND control = reinterpret_cast<HWND>(lParam);
      const HDC dc = reinterpret_cast<HDC>(wParam);
      if (control == ConvoText) {
        SetTextColor(dc, RGB(255, 255, 255));
        SetBkColor(dc, RGB(0, 0, 0));
        return reinterpret_cast<LRESULT>(GetStockObject(BLACK_BRUSH));
      }
      if (control == PortLabel || control == BaudLabel) {
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    }

    case WM_ACTIVATE:
      // Without a dialog manager of its own the window keeps the focused
      // control across a switch to another window itself.
      if (LOWORD(wParam) == WA_INACTIVE) {
        const HWND focused = GetFocus();
        if (focused && IsChild(window_, focused)) focus_ = focused;
      } else {
        // Send may have been disabled in the meantime, and a disabled control must not get the
        // focus.
        SetFocus(focus_ && IsWindowEnabled(focus_) ? focus_ : LineText);
      }
      return 0;

    case WM_DESTROY:
      // The port is released when the window closes.
      if (session_) session_->Close();
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(window_, message, wParam, lParam);
}

bool MainForm::CreateControls() {
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  // Without the system's message font the stock GUI font is used; font_ then stays null and the
  // destructor has nothing to delete.
  if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    font_ = CreateFontIndirectA(&metrics.lfMessageFont);
  }
  const HFONT font = font_ ? font_ : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  const HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(window_, GWLP_HINSTANCE));
  const int dpi = ScreenDpi();

  auto make = [&](DWORD exStyle, const char* windowClass, const char* text, DWORD style, Placement at,
                  ControlId id) {
    const HWND control = CreateWindowExA(exStyle, windowClass, text, WS_CHILD | WS_VISIBLE | style,
                                         Pixels(at.left, dpi), Pixels(at.top, dpi), Pixels(at.width, dpi),
                                         Pixels(at.height, dpi), window_,
                                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    if (control) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
  };

  PortLabel = make(0, "STATIC", "Port", SS_CENTER, kPortLabelAt, kPortLabelId);
  BaudLabel = make(0, "STATIC", "Baud Rate", SS_LEFT, kBaudLabelAt, kBaudLabelId);
  // Created in tab order: the line to send first, so it has the focus.
  LineText = make(WS_EX_CLIENTEDGE, "EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, kLineTextAt, kLineTextId);
  SendBut = make(0, "BUTTON", "Send", WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON, kSendButAt, kSendButId);
  ConvoText = make(WS_EX_CLIENTEDGE, "EDIT", "", WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                   kConvoTextAt, kConvoTextId);
  PortText = make(WS_EX_CLIENTEDGE, "EDIT", "", WS_TABSTOP | ES_CENTER | ES_AUTOHSCROLL, kPortTextAt,
                  kPortTextId);
  BaudCombo = make(0, "COMBOBOX", "", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, kBaudComboAt, kBaudComboId);
  ConnectBut = make(0, "BUTTON", "Connect", WS_TABSTOP | BS_PUSHBUTTON, kConnectButAt, kConnectButId);
  for (HWND control : {PortLabel, BaudLabel, LineText, SendBut, ConvoText, PortText, BaudCombo, ConnectBut}) {
    if (!control) return false;
  }

  SetWindowSubclass(ConvoText, &ConvoTextProc, 0, 0);
  // The conversation grows without limit; an edit box would otherwise stop
  // taking lines at about 32,000 characters.
  SendMessageA(ConvoText, EM_SETLIMITTEXT, 0, 0);

  for (const char* rate : kRates) SendMessageA(BaudCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(rate));
  // The list opens to show every rate at once.
  const LRESULT itemHeight = SendMessageA(BaudCombo, CB_GETITEMHEIGHT, 0, 0);
  if (itemHeight > 0) {
    RECT field;
    GetWindowRect(BaudCombo, &field);
    // For a drop-down list the height covers the closed field and the opened list. With 16-pixel
    // items at 96 dpi it is 21 + 16 * 14 = 245.
    SetWindowPos(BaudCombo, nullptr, 0, 0, field.right - field.left,
                 Pixels(kBaudComboAt.height, dpi) + static_cast<int>(itemHeight) * (kRates.size() + 1),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  tooltip_ = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, instance, nullptr);
  // The window works without the tooltip, so a failure here is passed over. TTF_SUBCLASS lets the
  // tooltip watch the mouse over Send itself, and as a window owned by the form it is destroyed
  // with it.
  if (tooltip_) {
    TTTOOLINFOA tool{};
    tool.cbSize = TTTOOLINFOA_V2_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(SendBut);
    tool.lpszText = const_cast<char*>("Send Line");
    SendMessageA(tooltip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
  }
  return true;
}

void MainForm::Load() {
  SetWindowTextA(PortText, "5");
  const LRESULT index = SendMessageA(BaudCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                     reinterpret_cast<LPARAM>("9600"));
  SendMessageA(BaudCombo, CB_SETCURSEL, index, 0);
}

void MainForm::OnCommand(int id, int notification) {
  // Edit boxes and the list send their own non-zero codes through WM_COMMAND; only a click, code
  // 0, is wanted.
  if (notification != BN_CLICKED) return;
  switch (id) {
    case kConnectButId:
      session_->ConnectClick(TextOf(PortText), SelectedRate());
      break;
    case kSendButId:
      session_->SendClick(TextOf(LineText));
      // A click moves the focus to the button; giving it back lets the user type on at once. The
      // sent text stays in the box.
      SetFocus(LineText);
      break;
  }
}

// The length Windows reports can be more than the real one, so the string is cut to the count
// actually copied.
std::string MainForm::TextOf(HWND control) const {
  const int length = GetWindowTextLengthA(control);
  if (length <= 0) return {};
  std::vector<char> text(static_cast<std::size_t>(length) + 1);
  const int copied = GetWindowTextA(control, text.data(), length + 1);
  return std::string(text.data(), copied > 0 ? static_cast<std::size_t>(copied) : 0);
}

// With nothing picked the result is empty, which makes the settings string ",e,7,1"; ParseRate
// refuses it and the session reports that.
std::string MainForm::SelectedRate() const {
  const LRESULT index = SendMessageA(BaudCombo, CB_GETCURSEL, 0, 0);
  if (index == CB_ERR) return {};
  const LRESULT length = SendMessageA(BaudCombo, CB_GETLBTEXTLEN, index, 0);
  if (length == CB_ERR) return {};
  std::vector<char> text(static_cast<std::size_t>(length) + 1);
  SendMessageA(BaudCombo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text.data()));
  return std::string(text.data());
}

void MainForm::ShowLine(std::string_view line) {
  std::string text(line);
  text += "\r\n";
  const int end = GetWindowTextLengthA(ConvoText);
  // An empty selection at the end makes EM_REPLACESEL append instead of overwriting what the user
  // has selected. The edit box needs both "\r" and "\n" to break a line.
  SendMessageA(ConvoText, EM_SETSEL, end, end);
  SendMessageA(ConvoText, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  const int newEnd = GetWindowTextLengthA(ConvoText);
  SendMessageA(ConvoText, EM_SETSEL, newEnd, newEnd);
  SendMessageA(ConvoText, EM_SCROLLCARET, 0, 0);
}

void MainForm::ShowConnected(bool connected) {
  SetWindowTextA(ConnectBut, connected ? "Disconnect" : "Connect");
  EnableWindow(SendBut, connected);
}

// MessageBoxA runs its own message loop, so port events can still arrive and be handled before it
// returns.
void MainForm::ReportError(const std::string& message) {
  MessageBoxA(window_, message.c_str(), kMainFormCaption, MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace trevlo
