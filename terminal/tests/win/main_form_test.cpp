// The terminal's window, driven from outside as a user's typing and clicks
// would drive it: the program Trevlo.exe itself, and the window on a line to
// the pty peer.

#include "main_form.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_ids.h"
#include "peer_line.h"

namespace trevlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    Sleep(20);
  }
  return true;
}

std::string WindowText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return "<hung>";
  std::string text(length + 1, '\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutA(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                      5000, &copied);
  text.resize(copied);
  return text;
}

std::string ClassName(HWND window) {
  char name[64] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

// The first top-level window that `match` accepts, or null.
HWND FindTopLevel(const std::function<bool(HWND)>& match) {
  struct Search {
    const std::function<bool(HWND)>* match;
    HWND found;
  } search{&match, nullptr};
  struct Visit {
    static BOOL CALLBACK Window(HWND window, LPARAM context) {
      auto* s = reinterpret_cast<Search*>(context);
      if (!(*s->match)(window)) return TRUE;
      s->found = window;
      return FALSE;
    }
  };
  EnumWindows(&Visit::Window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A terminal window seen from another thread or process.
class FormDriver {
 public:
  explicit FormDriver(HWND form) : form_(form) {}

  HWND Form() const { return form_; }
  HWND Control(ControlId id) const { return GetDlgItem(form_, id); }
  std::string Text(ControlId id) const { return WindowText(Control(id)); }
  bool Enabled(ControlId id) const { return IsWindowEnabled(Control(id)) != FALSE; }

  void Type(ControlId id, const std::string& text) {
    DWORD_PTR ignored;
    SendMessageTimeoutA(Control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                        5000, &ignored);
  }
  // Posted, as a click is: the handler may open a message box.
  void Click(ControlId id) { PostMessageA(Control(id), BM_CLICK, 0, 0); }

  bool WaitText(ControlId id, const std::string& text) {
    return WaitUntil([&] { return Text(id) == text; });
  }

  HWND Focus() const {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(form_, nullptr), &info);
    return info.hwndFocus;
  }

  // The message box the window shows, or null.
  HWND MessageBoxWindow() const {
    return FindTopLevel([&](HWND window) {
      return ClassName(window) == "#32770" && GetWindow(window, GW_OWNER) == form_ && IsWindowVisible(window);
    });
  }

  // Waits for the window's message box, answers it with OK and returns its
  // text and caption.
  std::pair<std::string, std::string> DismissMessageBox() {
    HWND box = nullptr;
    if (!WaitUntil([&] { return (box = MessageBoxWindow()) != nullptr; })) return {"<no message box>", ""};
    constexpr int kMessageTextId = 0xFFFF;
    std::string text = WindowText(GetDlgItem(box, kMessageTextId));
    std::string caption = WindowText(box);
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    WaitUntil([&] { return !IsWindow(box); });
    return {text, caption};
  }

 private:
  HWND form_;
};

int Pixels(int twips) {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return MulDiv(twips, dpi, 1440);
}

// Trevlo.exe, started beside this test program and ended when the test ends.
class TrevloProcess {
 public:
  TrevloProcess() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string program(path, length);
    program = program.substr(0, program.find_last_of("\\/") + 1) + "Trevlo.exe";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    std::string commandLine = "\"" + program + "\"";
    if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process_)) {
      ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
      return;
    }
    WaitUntil([&] { return (form_ = FindForm()) != nullptr; });
  }
  ~TrevloProcess() {
    if (!process_.hProcess) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.hProcess, 99);
      WaitForSingleObject(process_.hProcess, 10000);
    }
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  TrevloProcess(const TrevloProcess&) = delete;
  TrevloProcess& operator=(const TrevloProcess&) = delete;

  HWND Form() const { return form_; }
  bool Running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code once the program has ended within the wait, or nothing.
  std::optional<DWORD> ExitCode() const {
    if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  HWND FindForm() const {
    return FindTopLevel([&](HWND window) {
      DWORD processId = 0;
      GetWindowThreadProcessId(window, &processId);
      return processId == process_.dwProcessId && ClassName(window) == kMainFormClass;
    });
  }

  PROCESS_INFORMATION process_{};
  HWND form_ = nullptr;
};

TEST(TrevloProgram, OpensReportsPortsItCannotOpenAndEnds) {
  TrevloProcess trevlo;
  ASSERT_NE(trevlo.Form(), nullptr) << "no Trevlo window";
  FormDriver form(trevlo.Form());

  EXPECT_EQ(WindowText(form.Form()), "Trevlo");
  EXPECT_EQ(form.Text(kPortLabelId), "Port");
  EXPECT_EQ(form.Text(kBaudLabelId), "Baud Rate");
  EXPECT_EQ(form.Text(kPortTextId), "5");
  EXPECT_EQ(form.Text(kConnectButId), "Connect");
  EXPECT_EQ(form.Text(kSendButId), "Send");
  EXPECT_FALSE(form.Enabled(kSendButId));
  EXPECT_EQ(form.Text(kConvoTextId), "");
  EXPECT_EQ(form.Text(kLineTextId), "");
  EXPECT_EQ(form.Focus(), form.Control(kLineTextId));

  const HWND combo = form.Control(kBaudComboId);
  const std::vector<std::string> rates = {"110",   "300",   "600",   "1200",  "2400",   "9600",  "14400",
                                          "19200", "28800", "38400", "56000", "128000", "256000"};
  ASSERT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), static_cast<LRESULT>(rates.size()));
  for (std::size_t i = 0; i < rates.size(); ++i) {
    // Asked in UTF-16: the list's text crosses between processes in that form.
    wchar_t entry[32] = {};
    SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry));
    EXPECT_EQ(std::wstring(entry), std::wstring(rates[i].begin(), rates[i].end())) << "entry " << i;
  }
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 5) << "9600 is picked";
  EXPECT_EQ(form.Text(kBaudComboId), "9600");

  // The client area is 4455 twips square and holds every control.
  RECT client;
  GetClientRect(form.Form(), &client);
  EXPECT_EQ(client.right, Pixels(4455));
  EXPECT_EQ(client.bottom, Pixels(4455));
  for (int id = kPortLabelId; id <= kSendButId; ++id) {
    SCOPED_TRACE("control " + std::to_string(id));
    const HWND control = form.Control(static_cast<ControlId>(id));
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(IsWindowVisible(control));
    RECT at;
    GetWindowRect(control, &at);
    MapWindowPoints(nullptr, form.Form(), reinterpret_cast<POINT*>(&at), 2);
    EXPECT_GE(at.left, 0);
    EXPECT_GE(at.top, 0);
    EXPECT_LE(at.right, client.right);
    if (id != kBaudComboId) {  // the combo's list drops below
      EXPECT_LE(at.bottom, client.bottom);
    }
  }

  // Tab moves the focus in the order LineText, SendBut, ConvoText, PortText,
  // BaudCombo, ConnectBut; a disabled SendBut is passed over.
  const ControlId tabOrder[] = {kConvoTextId, kPortTextId, kBaudComboId, kConnectButId, kLineTextId};
  for (const ControlId next : tabOrder) {
    SCOPED_TRACE("tab to control " + std::to_string(next));
    PostMessageA(form.Focus(), WM_KEYDOWN, VK_TAB, 0);
    PostMessageA(form.Focus(), WM_KEYUP, VK_TAB, 0xC0000001);
    EXPECT_TRUE(WaitUntil([&] { return form.Focus() == form.Control(next); }, 2s));
  }

  // A port that cannot be opened is reported; the program stays, disconnected.
  struct Refused {
    const char* portText;
    const char* message;
  };
  const Refused refused[] = {
      {"0", "Cannot open COM port 0: 0 is not a port number (error 87)."},
      {"COM5", "Cannot open COM port 0: 0 is not a port number (error 87)."},
      {"199", "Cannot open COM port 199: the port does not exist (error 2)."},
      {"99999", "The port number \"99999\" is out of range."},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string("port text ") + r.portText);
    form.Type(kPortTextId, r.portText);
    form.Click(kConnectButId);
    const auto [text, caption] = form.DismissMessageBox();
    EXPECT_EQ(text, r.message);
    EXPECT_EQ(caption, "Trevlo");
    ASSERT_TRUE(trevlo.Running()) << "Trevlo ended with " << trevlo.ExitCode().value_or(259);
    EXPECT_EQ(form.Text(kConnectButId), "Connect");
    EXPECT_FALSE(form.Enabled(kSendButId));
  }

  PostMessageA(form.Form(), WM_CLOSE, 0, 0);
  EXPECT_EQ(trevlo.ExitCode(), std::optional<DWORD>(0));
}

// The window on this process's own user-interface thread, on the line to the
// pty peer: the thread is started by the fixture and joined by it.
class MainFormOnPeerLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::PeerComPort() == 0) GTEST_SKIP() << "runs under trevlo_pty_peer, which provides the COM port";
    std::promise<HWND> created;
    std::future<HWND> form = created.get_future();
    ended_ = ended_promise_.get_future();
    ui_ = std::thread([this, &created] {
      MainForm window(commState_.Setter());
      const bool made = window.Create(GetModuleHandleA(nullptr), SW_SHOWNORMAL);
      created.set_value(made ? window.Window() : nullptr);
      if (made) window.RunMessageLoop();
      ended_promise_.set_value();
    });
    ASSERT_EQ(form.wait_for(kWait), std::future_status::ready);
    form_ = form.get();
    ASSERT_NE(form_, nullptr);
  }

  void TearDown() override {
    if (!ui_.joinable()) return;
    if (IsWindow(form_)) PostMessageA(form_, WM_CLOSE, 0, 0);
    if (ended_.wait_for(kWait) != std::future_status::ready) {
      // A window thread that does not end would hang the run: end it all here.
      ADD_FAILURE() << "the window did not close";
      std::fflush(nullptr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    ui_.join();
  }

  testing::PtyCommState commState_;
  HWND form_ = nullptr;
  std::promise<void> ended_promise_;
  std::future<void> ended_;
  std::thread ui_;
};

TEST_F(MainFormOnPeerLine, ExchangesLinesWithTheOtherSide) {
  FormDriver form(form_);
  const int com = testing::PeerComPort();
  ASSERT_EQ(com % 2, 0) << "the port text below rounds to an even port";

  form.Type(kPortTextId, std::to_string(com - 1) + ".5");
  SendMessageA(form.Control(kBaudComboId), CB_SETCURSEL, 7, 0);
  ASSERT_EQ(form.Text(kBaudComboId), "19200");
  form.Click(kConnectButId);
  ASSERT_TRUE(form.WaitText(kConnectButId, "Disconnect")) << "message: " << form.DismissMessageBox().first;
  EXPECT_TRUE(form.Enabled(kSendButId));
  const auto applied = commState_.Record();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].asked.BaudRate, 19200u);
  EXPECT_EQ(applied[0].asked.ByteSize, 7);
  EXPECT_EQ(applied[0].asked.Parity, EVENPARITY);
  EXPECT_EQ(applied[0].asked.StopBits, ONESTOPBIT);

  std::string convo;
  // Sends a line; true when the box then shows what it should.
  auto send = [&](const std::string& line, const std::string& shown) {
    SCOPED_TRACE("line \"" + line + "\"");
    form.Type(kLineTextId, line);
    form.Click(kSendButId);
    convo += shown;
    const bool ok = form.WaitText(kConvoTextId, convo);
    EXPECT_TRUE(ok) << "shown: " << form.Text(kConvoTextId).substr(0, 300);
    // The line stays for sending again and has the focus back.
    EXPECT_EQ(form.Text(kLineTextId), line);
    EXPECT_TRUE(WaitUntil([&] { return form.Focus() == form.Control(kLineTextId); }));
    return ok;
  };
  ASSERT_TRUE(send("RATE", "RATE\r\nRATE 19200\r\n"));
  ASSERT_TRUE(send("hello", "hello\r\nRX[hello]\r\n"));
  ASSERT_TRUE(send("", "\r\nRX[]\r\n"));
  ASSERT_TRUE(send("SEND par", "SEND par\r\n"));
  Sleep(300);
  EXPECT_EQ(form.Text(kConvoTextId), convo) << "half a line is not shown";
  ASSERT_TRUE(send("SEND tial\\r", "SEND tial\\r\r\npartial\r\n"));
  // The box keeps taking lines past an edit box's usual limit of some
  // 30,000 characters.
  std::string digits;
  for (int i = 0; i < 1000; ++i) digits += static_cast<char>('0' + i % 10);
  while (convo.size() < 40000) ASSERT_TRUE(send("FILL 1000", "FILL 1000\r\n" + digits + "\r\n"));

  form.Click(kConnectButId);
  ASSERT_TRUE(form.WaitText(kConnectButId, "Connect"));
  EXPECT_FALSE(form.Enabled(kSendButId));
}

}  // namespace
}  // namespace trevlo

int main(int argc, char** argv) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
