// The serial class on a COM port whose other end is the pty peer.

#include "serial_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_line.h"
#include "terminal_session.h"

namespace trevlo {
namespace {

using testing::PeerComPort;
using testing::PumpFor;
using testing::PumpUntil;
using namespace std::chrono_literals;

constexpr UINT kEventMessage = WM_APP + 7;

TEST(SerialSettings, DcbCarriesSevenEvenOneAtTheRate) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // These flags and the RTS mode start at values the checks below refuse, so the test passes only
  // if ApplySettings overwrites them. A DCB of zeros would pass the flag checks with no work done.
  // The parity, binary and DTR fields start at zero and have to be raised instead.
  dcb.fOutxCtsFlow = dcb.fOutX = dcb.fInX = dcb.fAbortOnError = dcb.fNull = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ApplySettings(*ParseCommSettings("19200,e,7,1"), dcb);
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_TRUE(dcb.fParity);
  EXPECT_TRUE(dcb.fBinary);
  // Nothing holds the line back or changes what comes in.
  EXPECT_FALSE(dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX);
  EXPECT_FALSE(dcb.fAbortOnError || dcb.fNull || dcb.fErrorChar);
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
  EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
}

// A message-only window on the test's thread that receives the port's events.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PeerComPort() == 0) GTEST_SKIP() << "runs under trevlo_pty_peer, which provides the COM port";
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &SerialPortTest::EventProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TrevloSerialTest";
    // The result is not checked: the class is never unregistered, so in the second and later tests
    // of one run the call fails and the class already registered serves the new window.
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              windowClass.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    // EventProc turns this pointer back into the fixture, so it has to be in place before the port
    // is made and can send its first event.
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    port_ = std::make_unique<SerialPort>(window_, kEventMessage, commState_.Setter());
  }
  // This also runs after a skipped or failed SetUp, when the port or the window may be null. The
  // port goes first because it was given the window's handle for its events.
  void TearDown() override {
    port_.reset();
    if (window_) DestroyWindow(window_);
  }

  // Windows calls this on the thread that created the window, the same thread that runs the test
  // body, so events_ and received_ need no lock. Events arrive only while the test pumps messages.
  // The number is recorded before OnEvent runs, so a derived class still gets its events listed.
  static LRESULT CALLBACK EventProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kEventMessage) {
      auto* test = reinterpret_cast<SerialPortTest*>(GetWindowLongPtrA(window, GWLP_USERDATA));
      test->events_.push_back(static_cast<int>(wParam));
      test->OnEvent(static_cast<int>(wParam));
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  virtual void OnEvent(int) { received_ += port_->Input(); }

  // Refused settings are returned before any opening is tried. The settings go in while the port
  // is closed and reach the device once, at the opening, which is why the tests find one record
  // after one Open.
  CommStatus Open(const char* settings) {
    port_->SetCommPort(PeerComPort());
    if (CommStatus status = port_->SetSettings(settings); !status.ok()) return status;
    return port_->SetPortOpen(true);
  }

  // Sends a line and waits for the peer's whole answer.
  std::string Exchange(const std::string& line, const std::string& answerEnd = "\r") {
    // Without this, the carriage return of an earlier answer would end the wait at once.
    received_.clear();
    EXPECT_TRUE(port_->Output(TerminalLines::SendText(line)).ok());
    // The size check comes first because the subtraction would wrap around on a shorter text. With
    // "RX[hel" received the ending does not match and pumping goes on; with "RX[hello]\r" it does.
    // On a timeout the check fails without stopping the test, and the partial answer is returned.
    EXPECT_TRUE(PumpUntil([&] { return received_.size() >= answerEnd.size() &&
                                       received_.compare(received_.size() - answerEnd.size(),
                                                         answerEnd.size(), answerEnd) == 0; }))
        << "answer so far: " << received_;
    return received_;
  }

  testing::PtyCommState commState_;
  HWND window_ = nullptr;
  std::unique_ptr<SerialPort> port_;
  std::vector<int> events_;
  std::string received_;
};

TEST_F(SerialPortTest, LineGoesOutEndedByCarriageReturnAtTheRate) {
  ASSERT_TRUE(Open("19200,e,7,1").ok());
  EXPECT_TRUE(port_->PortOpen());
  // The port was asked for 7 data bits, even parity and 1 stop bit at the
  // rate, and reports the rate.
  const auto applied = commState_.Record();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].asked.BaudRate, 19200u);
  EXPECT_EQ(applied[0].asked.ByteSize, 7);
  EXPECT_EQ(applied[0].asked.Parity, EVENPARITY);
  EXPECT_EQ(applied[0].asked.StopBits, ONESTOPBIT);
  EXPECT_EQ(applied[0].rateReadBack, 19200u);
  // The peer answers a line only once its carriage return has come, and
  // shows every byte before it.
  EXPECT_EQ(Exchange("RATE"), "RATE 19200\r");
  EXPECT_EQ(Exchange("hello"), "RX[hello]\r");
  EXPECT_EQ(Exchange(""), "RX[]\r");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(events_.empty());
  for (const int event : events_) EXPECT_EQ(event, kComEvReceive);
}

TEST_F(SerialPortTest, LongTransferArrivesWholeAndInOrder) {
  ASSERT_TRUE(Open("38400,e,7,1").ok());
  const std::string answer = Exchange("FILL 100000");
  // 100000 digits and the closing carriage return. The digits hold no carriage return, so the wait
  // in Exchange cannot end early however the transfer is split into events.
  ASSERT_EQ(answer.size(), 100001u);
  for (std::size_t i = 0; i < 100000; ++i) {
    // The digits repeat from 0 to 9, so index 12345 must hold '5'. A lost or doubled byte shifts
    // the digits after it, and stopping at the first mismatch avoids thousands of further
    // failures.
    ASSERT_EQ(answer[i], static_cast<char>('0' + i % 10)) << "at " << i;
  }
}

TEST_F(SerialPortTest, PortOpensAgainAfterClosing) {
  ASSERT_TRUE(Open("9600,e,7,1").ok());
  EXPECT_EQ(Exchange("RATE"), "RATE 9600\r");
  ASSERT_TRUE(port_->SetPortOpen(false).ok());
  EXPECT_FALSE(port_->PortOpen());
  // Writing to a closed port is reported through the returned status, and the same object can be
  // opened again afterwards.
  const CommStatus closed = port_->Output("x\r");
  EXPECT_EQ(closed.error, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));

  // The peer's answer shows that the new rate, not the one from the first opening, is in force.
  ASSERT_TRUE(Open("1200,e,7,1").ok());
  EXPECT_EQ(Exchange("RATE"), "RATE 1200\r");
  // A second opening is refused while the port is open, and the exchange that follows shows that
  // the refusal left the working line alone.
  EXPECT_EQ(port_->SetPortOpen(true).error, static_cast<std::uint32_t>(ERROR_BUSY));
  EXPECT_EQ(Exchange("again"), "RX[again]\r");
}

TEST_F(SerialPortTest, PortsThatCannotBeOpenedAreRefused) {
  struct RefusedCase {
    std::int16_t port;
    std::uint32_t error;
  };
  // No COM199 is mapped in the test's Wine prefix.
  const RefusedCase cases[] = {{0, ERROR_INVALID_PARAMETER}, {-3, ERROR_INVALID_PARAMETER},
                               {199, ERROR_FILE_NOT_FOUND}};
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE("COM" + std::to_string(c.port));
    port_->SetCommPort(c.port);
    const CommStatus status = port_->SetPortOpen(true);
    EXPECT_EQ(status.error, c.error) << status.description;
    EXPECT_FALSE(status.description.empty());
    EXPECT_FALSE(port_->PortOpen());
  }
  // Nine data bits are refused when the settings are given, before any attempt to open.
  EXPECT_EQ(port_->SetSettings("9600,e,9,1").error, static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(SerialPortTest, PortThatRefusesTheSettingsStaysClosed) {
  // This stands in for a driver that rejects the settings. The last error set here is the number
  // the status must carry, and the description has to mention the settings so that it differs from
  // a failed opening.
  SerialPort refusing(window_, kEventMessage, [](HANDLE, DCB&) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  });
  refusing.SetCommPort(PeerComPort());
  ASSERT_TRUE(refusing.SetSettings("9600,e,7,1").ok());
  const CommStatus status = refusing.SetPortOpen(true);
  EXPECT_EQ(status.error, static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_NE(status.description.find("settings"), std::string::npos) << status.description;
  EXPECT_FALSE(refusing.PortOpen());
  // The port was let go: another control opens it.
  ASSERT_TRUE(Open("9600,e,7,1").ok());
  EXPECT_EQ(Exchange("after"), "RX[after]\r");
}

// The session on the real port: what the other side writes is shown line by
// line, one line per receive event.
class SessionOnPortTest : public SerialPortTest, public TerminalView {
 protected:
  // This replaces the base's reading of input, so received_ stays empty in these tests and
  // Exchange would never see an answer.
  void OnEvent(int event) override { session_->OnComm(event); }
  // The view is copied into a string of its own, so shown_ does not depend on how long the caller
  // keeps the text.
  void ShowLine(std::string_view line) override { shown_.emplace_back(line); }
  void ShowConnected(bool) override {}
  void ReportError(const std::string& message) override { ADD_FAILURE() << message; }

  // Waits for at least this many lines; surplus lines are caught by the exact count at the end of
  // the test.
  bool Shown(std::size_t count) {
    return PumpUntil([&] { return shown_.size() >= count; });
  }

  std::unique_ptr<TerminalSession> session_;
  std::vector<std::string> shown_;
};

TEST_F(SessionOnPortTest, WrittenTextIsShownLineByLine) {
  session_ = std::make_unique<TerminalSession>(*port_, *this);
  session_->ConnectClick(std::to_string(PeerComPort()), "38400");
  ASSERT_TRUE(session_->Connected());

  // The text holds a backslash and the letter r, as a user would type them. The sent line is shown
  // first and the peer's "one" second, which makes two lines.
  session_->SendClick("SEND one\\r");
  ASSERT_TRUE(Shown(2));
  session_->SendClick("SEND par");
  // Gives the unfinished "par" time to arrive on its own, so that it has to be kept until the rest
  // comes.
  PumpFor(300ms);
  session_->SendClick("SEND tial\\r");
  // Two lines from before, the two sent lines and the joined "partial" make five. Had the half
  // line been shown by itself, the order checked below would differ.
  ASSERT_TRUE(Shown(5));
  // A line longer than a 16-bit index can count.
  session_->SendClick("FILL 70000");
  ASSERT_TRUE(Shown(7));
  ASSERT_EQ(shown_.size(), 7u);
  EXPECT_EQ(shown_[0], "SEND one\\r");
  EXPECT_EQ(shown_[1], "one");
  EXPECT_EQ(shown_[2], "SEND par");
  EXPECT_EQ(shown_[3], "SEND tial\\r");
  EXPECT_EQ(shown_[4], "partial");
  EXPECT_EQ(shown_[5], "FILL 70000");
  ASSERT_EQ(shown_[6].size(), 70000u);
  // Index 69990 is a multiple of ten, so the last ten digits run from 0 to 9. The length of 70000
  // is above 65535, the highest 16-bit value.
  EXPECT_EQ(shown_[6].substr(69990), "0123456789");
  EXPECT_EQ(session_->Lines().RxBuffer(), "");
  // The session is closed while its port still exists: TearDown destroys the port before the
  // session_ member goes.
  session_->Close();
}

}  // namespace
}  // namespace trevlo
