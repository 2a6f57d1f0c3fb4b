// The far end of a serial line for the terminal's tests under Wine.
//
//   trevlo_pty_peer --make-prefix DIR
//       makes a fresh Wine prefix in DIR for the tests that need a COM port
//   trevlo_pty_peer --end-prefix DIR
//       stops the prefix's Wine server and the programs left running in it
//   trevlo_pty_peer --prefix DIR --com N [--display] [--timeout S] -- COMMAND...
//       makes a pseudo-terminal, maps COM<N> of the prefix to it, runs
//       COMMAND with TREVLO_PEER_COM=N in its environment and answers on
//       the other side of the line until COMMAND ends; exits with COMMAND's
//       status. --display starts an X server of its own when DISPLAY is not
//       set. COMMAND is stopped when it runs for more than S seconds (120).
//
// The other side answers each line that ends in a carriage return:
//   RATE          "RATE <bits per second>" as the line is set on the pty
//   SEND <text>   the text with \r, \n, \\ and \xHH escapes replaced
//   FILL <n>      n characters 0123456789 0123... and a carriage return
//   anything else "RX[<line>]", bytes outside printable ASCII and the
//                 backslash written \xHH
// Every answer but SEND's ends in a carriage return.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pty_peer: %s\n", what.c_str());
  std::exit(2);
}

void SetWineEnvironment(const std::string& prefix) {
  setenv("WINEPREFIX", prefix.c_str(), 1);
  setenv("WINEDEBUG", "-all", 0);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 0);
}

pid_t Start(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) Fail("fork: " + std::string(std::strerror(errno)));
  if (child == 0) {
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "pty_peer: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  return child;
}

// Waits for a child at most `limit`; kills it when it is still running then.
std::optional<int> Wait(pid_t child, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return std::nullopt;
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int MakePrefix(const std::string& prefix) {
  std::error_code ignored;
  fs::remove_all(prefix, ignored);
  SetWineEnvironment(prefix);
  if (!Wait(Start({"wineboot", "-i"}), std::chrono::seconds(180))) Fail("wineboot did not finish");
  Wait(Start({"wineserver", "-w"}), std::chrono::seconds(60));
  if (!fs::exists(fs::path(prefix) / "system.reg")) Fail("no Wine prefix was made in " + prefix);
  return 0;
}

int EndPrefix(const std::string& prefix) {
  if (!fs::exists(prefix)) return 0;
  SetWineEnvironment(prefix);
  Wait(Start({"wineserver", "-k"}), std::chrono::seconds(30));
  return 0;
}

// An X server of our own, for a run without a display. Xvfb picks a free
// display number itself and tells it through a pipe, so that tests starting
// at once do not race for one.
class XServer {
 public:
  XServer() {
    int report[2];
    if (pipe(report) != 0) Fail("pipe: " + std::string(std::strerror(errno)));
    pid_ = Start({"Xvfb", "-displayfd", std::to_string(report[1]), "-screen", "0", "1024x768x24", "-nolisten",
                  "tcp"});
    close(report[1]);
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (number.empty() || number.back() != '\n') {
      pollfd watch{report[0], POLLIN, 0};
      if (Clock::now() > deadline || poll(&watch, 1, 100) < 0) break;
      char c;
      if (watch.revents == 0) continue;
      if (read(report[0], &c, 1) != 1) break;
      number += c;
    }
    close(report[0]);
    if (number.empty() || number.back() != '\n') Fail("Xvfb did not start");
    number.pop_back();
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~XServer() {
    kill(pid_, SIGTERM);
    Wait(pid_, std::chrono::seconds(10));
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

 private:
  pid_t pid_ = -1;
};

std::string Escaped(const std::string& bytes) {
  std::string text;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    }
  }
  return text;
}

std::string Unescaped(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char kind = text[++i];
    if (kind == 'r') {
      bytes += '\r';
    } else if (kind == 'n') {
      bytes += '\n';
    } else if (kind == 'x' && i + 2 < text.size()) {
      bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += kind;
    }
  }
  return bytes;
}

long Rate(speed_t speed) {
  struct Entry {
    speed_t speed;
    long rate;
  };
  static const Entry kRates[] = {
      {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
      {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
      {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
      {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
      {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}};
  for (const Entry& entry : kRates) {
    if (entry.speed == speed) return entry.rate;
  }
  return -1;
}

class Peer {
 public:
  Peer() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Fail("no pseudo-terminal");
    name_ = ptsname(master_);
    // Held open so that the line stays up while the program under test
    // closes and opens its port.
    slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) Fail("cannot open " + name_);
    termios settings{};
    tcgetattr(slave_, &settings);
    cfmakeraw(&settings);
    tcsetattr(slave_, TCSANOW, &settings);
  }
  ~Peer() {
    close(slave_);
    close(master_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& Name() const { return name_; }

  // Reads, answers and writes for at most `ms` milliseconds.
  void Serve(int ms) {
    pollfd watch{master_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
    if (poll(&watch, 1, ms) <= 0) return;
    if (watch.revents & POLLIN) {
      char buffer[4096];
      const ssize_t count = read(master_, buffer, sizeof buffer);
      if (count > 0) Take(std::string(buffer, static_cast<std::size_t>(count)));
    }
    if (!pending_.empty()) {
      const ssize_t count = write(master_, pending_.data(), pending_.size());
      if (count > 0) pending_.erase(0, static_cast<std::size_t>(count));
    }
  }

 private:
  void Take(const std::string& bytes) {
    for (const char c : bytes) {
      if (c != '\r') {
        line_ += c;
        continue;
      }
      Answer(line_);
      line_.clear();
    }
  }

  void Answer(const std::string& line) {
    std::fprintf(stderr, "pty_peer: got \"%s\"\n", Escaped(line).c_str());
    if (line == "RATE") {
      termios settings{};
      tcgetattr(slave_, &settings);
      pending_ += "RATE " + std::to_string(Rate(cfgetospeed(&settings))) + "\r";
    } else if (line.rfind("SEND ", 0) == 0) {
      pending_ += Unescaped(line.substr(5));
    } else if (line.rfind("FILL ", 0) == 0) {
      const long count = std::strtol(line.c_str() + 5, nullptr, 10);
      for (long i = 0; i < count; ++i) pending_ += static_cast<char>('0' + i % 10);
      pending_ += '\r';
    } else {
      pending_ += "RX[" + Escaped(line) + "]\r";
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  std::string line_;     // received, not yet ended by a carriage return
  std::string pending_;  // to write to the line
};

int Run(const std::string& prefix, int com, bool display, int timeoutSeconds,
        const std::vector<std::string>& command) {
  if (!fs::exists(fs::path(prefix) / "dosdevices")) Fail("no Wine prefix in " + prefix);
  Peer peer;
  const fs::path link = fs::path(prefix) / "dosdevices" / ("com" + std::to_string(com));
  std::error_code ignored;
  fs::remove(link, ignored);
  fs::create_symlink(peer.Name(), link);

  std::optional<XServer> xserver;
  if (display && !std::getenv("DISPLAY")) xserver.emplace();
  SetWineEnvironment(prefix);
  setenv("TREVLO_PEER_COM", std::to_string(com).c_str(), 1);

  const pid_t child = Start(command);
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  int result = 0;
  for (;;) {
    peer.Serve(50);
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "pty_peer: %s ran longer than %d s and was stopped\n", command[0].c_str(),
                   timeoutSeconds);
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      result = 1;
      break;
    }
  }
  fs::remove(link, ignored);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--make-prefix") return MakePrefix(args[1]);
  if (args.size() == 2 && args[0] == "--end-prefix") return EndPrefix(args[1]);

  std::string prefix;
  int com = 0;
  bool display = false;
  int timeoutSeconds = 120;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--prefix" && i + 1 < args.size()) {
      prefix = args[++i];
    } else if (args[i] == "--com" && i + 1 < args.size()) {
      com = std::atoi(args[++i].c_str());
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      timeoutSeconds = std::atoi(args[++i].c_str());
    } else if (args[i] == "--display") {
      display = true;
    } else {
      Fail("unknown argument " + args[i]);
    }
  }
  const std::vector<std::string> command(args.begin() + static_cast<long>(std::min(i + 1, args.size())),
                                         args.end());
  if (prefix.empty() || com < 1 || command.empty() || timeoutSeconds < 1) {
    Fail("usage: trevlo_pty_peer --prefix DIR --com N [--display] [--timeout S] -- COMMAND...");
  }
  return Run(prefix, com, display, timeoutSeconds, command);
}
