/*
 * Drives a TerminalSession with a fake serial control and a fake view, so that no port or window
 * is needed. Clicks and events go in through the session; the control's log shows which calls it
 * made and in what order, and the view's lists show what the user would see. Failures are set up
 * by giving the control a status to return, and the tests then check the message, the connection
 * state and that the session can go on.
 */
#include "terminal_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevlo {
namespace {

// A serial-port control that records what it is asked and fails on request.
class FakeCommo : public CommControl {
 public:
  // Setting the port has no status to return, so a bad number comes to light in the session when
  // the port is opened.
  void SetCommPort(std::int16_t port) override {
    port_ = port;
    calls.push_back("CommPort=" + std::to_string(port));
  }
  std::int16_t CommPort() const override { return port_; }
  CommStatus SetSettings(std::string_view settings) override {
    calls.push_back("Settings=" + std::string(settings));
    return settingsStatus;
  }
  // A failed open leaves open_ as it was. A close clears open_ even when it returns an error,
  // which lets a test see a port that is closed although closing reported a failure.
  CommStatus SetPortOpen(bool open) override {
    calls.push_back(open ? "PortOpen=true" : "PortOpen=false");
    if (open && !openStatus.ok()) return openStatus;
    open_ = open;
    return open ? CommStatus{} : closeStatus;
  }
  bool PortOpen() const override { return open_; }
  CommStatus Output(std::string_view text) override {
    calls.push_back("Output=" + std::string(text));
    return outputStatus;
  }
  // Takes the characters out, as the real control does: a second call gives an empty string until
  // the test fills received again.
  std::string Input() override {
    calls.push_back("Input");
    return std::exchange(received, {});
  }

  // Holds the calls in order. The getters CommPort and PortOpen are not logged, so the session may
  // query them without changing the expected lists.
  std::vector<std::string> calls;
  std::string received;
  // Left at their defaults these mean success; a test assigns a code and text to make one step
  // fail.
  CommStatus settingsStatus, openStatus, closeStatus, outputStatus;

 private:
  std::int16_t port_ = 1;
  bool open_ = false;
};

class FakeView : public TerminalView {
 public:
  void ShowLine(std::string_view line) override { shown.emplace_back(line); }
  void ShowConnected(bool connected) override { states.push_back(connected); }
  void ReportError(const std::string& message) override { errors.push_back(message); }

  std::vector<std::string> shown;
  std::vector<bool> states;
  std::vector<std::string> errors;
};

// The session is declared last because it is built from the two fakes: they are constructed before
// it and destroyed after it. The test framework makes a new fixture for each test, so no calls or
// lines leak between tests.
class TerminalSessionTest : public ::testing::Test {
 protected:
  FakeCommo commo;
  FakeView view;
  TerminalSession session{commo, view};
};

using Calls = std::vector<std::string>;

TEST_F(TerminalSessionTest, ConnectWritesPortAndSettingsThenOpens) {
  // "3.5" is a half and goes to the even neighbour, hence port 4 in the expected calls.
  session.ConnectClick("3.5", "19200");
  EXPECT_EQ(commo.calls, (Calls{"CommPort=4", "Settings=19200,e,7,1", "PortOpen=true"}));
  EXPECT_TRUE(session.Connected());
  EXPECT_EQ(view.states, std::vector<bool>{true});
  EXPECT_TRUE(view.errors.empty());

  commo.calls.clear();
  session.ConnectClick("9", "300");  // a click while connected disconnects, whatever the boxes say
  EXPECT_EQ(commo.calls, Calls{"PortOpen=false"});
  EXPECT_FALSE(session.Connected());
  EXPECT_EQ(view.states, (std::vector<bool>{true, false}));

  commo.calls.clear();
  session.ConnectClick("7x", "110");  // the next connect takes the boxes as they are now
  EXPECT_EQ(commo.calls, (Calls{"CommPort=7", "Settings=110,e,7,1", "PortOpen=true"}));
  EXPECT_TRUE(session.Connected());
}

TEST_F(TerminalSessionTest, FailedConnectIsReportedAndStaysDisconnected) {
  struct FailCase {
    const char* name;
    const char* portText;
    CommStatus settingsStatus, openStatus;
    Calls calls;
    const char* message;
  };
  // The expected calls show where each attempt stops. An out-of-range number reaches no control
  // call, and refused settings end the attempt before PortOpen. "COM5" begins with no number, so
  // it becomes port 0 and goes through to the open, where the control refuses it.
  const FailCase cases[] = {
      {"port number out of range", "40000", {}, {}, {},
       "The port number \"40000\" is out of range."},
      {"no number: port 0 is refused", "COM5", {}, {87, "0 is not a port number"},
       {"CommPort=0", "Settings=9600,e,7,1", "PortOpen=true"},
       "Cannot open COM port 0: 0 is not a port number (error 87)."},
      {"port absent", "12", {}, {2, "the port does not exist"},
       {"CommPort=12", "Settings=9600,e,7,1", "PortOpen=true"},
       "Cannot open COM port 12: the port does not exist (error 2)."},
      {"port in use", "5", {}, {5, "the port is in use"},
       {"CommPort=5", "Settings=9600,e,7,1", "PortOpen=true"},
       "Cannot open COM port 5: the port is in use (error 5)."},
      {"settings refused", "5", {87, "not a settings string"}, {},
       {"CommPort=5", "Settings=9600,e,7,1"},
       "Cannot use the settings \"9600,e,7,1\": not a settings string (error 87)."},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // These locals hide the fixture's members of the same names, giving each case an empty log and
    // a session that has never connected.
    FakeCommo commo;
    FakeView view;
    TerminalSession session(commo, view);
    commo.settingsStatus = c.settingsStatus;
    commo.openStatus = c.openStatus;
    session.ConnectClick(c.portText, "9600");
    EXPECT_EQ(commo.calls, c.calls);
    EXPECT_EQ(view.errors, Calls{c.message});
    EXPECT_FALSE(session.Connected());
    EXPECT_TRUE(view.states.empty());

    // The program goes on: once the fault is gone, the next click connects.
    commo.settingsStatus = commo.openStatus = {};
    session.ConnectClick("5", "9600");
    EXPECT_TRUE(session.Connected());
  }
}

TEST_F(TerminalSessionTest, SendWritesLineWithCarriageReturnAndEchoesIt) {
  session.ConnectClick("5", "9600");
  commo.calls.clear();
  session.SendClick("hello");
  session.SendClick("");
  // The carriage return goes to the port but not into the echo; an empty line is still sent, as a
  // lone carriage return.
  EXPECT_EQ(commo.calls, (Calls{"Output=hello\r", "Output=\r"}));
  EXPECT_EQ(view.shown, (Calls{"hello", ""}));
}

TEST_F(TerminalSessionTest, FailedSendIsReportedAndNotEchoed) {
  session.ConnectClick("5", "9600");
  commo.outputStatus = {1117, "the device does not answer"};
  session.SendClick("hello");
  EXPECT_TRUE(view.shown.empty());
  EXPECT_EQ(view.errors, Calls{"Cannot send to COM port 5: the device does not answer (error 1117)."});
  // A failed send does not drop the connection; the user may try again.
  EXPECT_TRUE(session.Connected());
}

TEST_F(TerminalSessionTest, SendWhileDisconnectedSendsNothing) {
  session.SendClick("hello");
  EXPECT_TRUE(commo.calls.empty());
  EXPECT_TRUE(view.shown.empty());
}

TEST_F(TerminalSessionTest, OnlyReceiveEventsReadInput) {
  session.ConnectClick("5", "9600");
  commo.calls.clear();
  commo.received = "AB\r";
  // Other event codes must be dropped before Input is called. A call here would empty received,
  // and the receive event below would find no "AB" to show.
  for (const int otherEvent : {1, 3, 4, 5, 6, 7, 1001, 1004, 1006, 1009}) session.OnComm(otherEvent);
  EXPECT_TRUE(commo.calls.empty());
  EXPECT_TRUE(view.shown.empty());

  session.OnComm(kComEvReceive);
  EXPECT_EQ(commo.calls, Calls{"Input"});
  EXPECT_EQ(view.shown, Calls{"AB"});
}

TEST_F(TerminalSessionTest, PartialLineSurvivesDisconnectAndConnect) {
  session.ConnectClick("5", "9600");
  commo.received = "par";
  session.OnComm(kComEvReceive);
  // The first of these clicks disconnects and the second connects again. "par" has already left
  // the control, so it is the session that must keep it across both.
  session.ConnectClick("5", "9600");
  session.ConnectClick("5", "9600");
  commo.received = "tial\r";
  session.OnComm(kComEvReceive);
  EXPECT_EQ(view.shown, Calls{"partial"});
}

TEST_F(TerminalSessionTest, FailedDisconnectIsReportedAndPortCountsAsClosed) {
  session.ConnectClick("5", "9600");
  commo.closeStatus = {31, "the device stopped"};
  session.ConnectClick("5", "9600");
  EXPECT_FALSE(session.Connected());
  // The view is told of the disconnect although closing failed, so the display matches
  // Connected().
  EXPECT_EQ(view.states, (std::vector<bool>{true, false}));
  EXPECT_EQ(view.errors, Calls{"Closing COM port 5: the device stopped (error 31)."});
}

TEST_F(TerminalSessionTest, CloseReleasesConnectedPort) {
  // Closing a session that never connected must not touch the control.
  session.Close();
  EXPECT_TRUE(commo.calls.empty());
  session.ConnectClick("5", "9600");
  commo.calls.clear();
  session.Close();
  EXPECT_EQ(commo.calls, Calls{"PortOpen=false"});
  EXPECT_FALSE(commo.PortOpen());
}

}  // namespace
}  // namespace trevlo
