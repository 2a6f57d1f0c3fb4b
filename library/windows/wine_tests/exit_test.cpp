// A program that ends while the library's threads run on its boards: a continuous acquisition and
// the pulse-width monitor, on a WinUSB board and on a CyUSB board, the program ending by
// ExitProcess or by returning from main, or from the acquisition's callback, on the library's
// thread, by ExitProcess or by exit(). The process must end, with its own exit code. By the time
// the modules hear of the end, the system has ended every other thread, some of them in the
// middle of a transfer through the stand-in and holding its locks: nothing that runs then (the
// library's end, the stand-in's) may wait for them.
//
// Each case runs in a child process, this program started again with "--exit-child", which the
// test waits for with a bound and ends when it hangs.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "eventually.h"
#include "platform/sim/internal.h"
#include "platform/sim/sim.h"
#include "standin/standin.h"
#include "vortaq.h"

namespace vortaq::wine {
namespace {

constexpr uint16_t kWinUsbBoard = 0x8040;
constexpr uint16_t kCyUsbBoard = 0x8041;
constexpr uint32_t kBuffer = 4096;  // bytes

// The child's exit code once it has ended itself with both threads running; any other code is
// the step that failed before.
constexpr UINT kEndedWhileRunning = 42;
enum ChildFailure : int {
  kNotServed = 2, kNotListed, kNoSlot, kNoStart, kNoBuffers, kNoMonitor, kBusNotStopped, kBadArguments,
  kCallbackDidNotEnd
};

// A child that hangs at its end is ended after this long: far above the second or two it takes.
constexpr DWORD kChildBoundMs = 30000;

enum class Ending { kExitProcess, kReturnFromMain, kExitProcessFromCallback, kExitFromCallback };

const char* NameOf(Ending ending) {
  switch (ending) {
    case Ending::kExitProcess: return "ExitProcess";
    case Ending::kReturnFromMain: return "ReturnFromMain";
    case Ending::kExitProcessFromCallback: return "ExitProcessFromCallback";
    case Ending::kExitFromCallback: return "ExitFromCallback";
  }
  return "?";
}
bool FromCallback(Ending ending) {
  return ending == Ending::kExitProcessFromCallback || ending == Ending::kExitFromCallback;
}
void PrintTo(Ending ending, std::ostream* os) { *os << NameOf(ending); }

// ---- the child --------------------------------------------------------------------------

// Trivially destroyed: a return from main destroys the program's statics while the callback
// still runs.
std::atomic<uint32_t> buffers{0};
std::atomic<bool> busStopped{false};
// An ending from the callback: the callback of the fourth buffer waits there while the main
// thread starts the monitor and stops the bus, then ends the process from the library's thread.
std::atomic<bool> callbackWaiting{false};
std::atomic<bool> endNow{false};
Ending childEnding = Ending::kExitProcess;  // written before the acquisition starts

void VORTAQ_CALL CountBuffers(uint16_t*, uint32_t, uint32_t Flags, uint32_t) {
  if (Flags == VORTAQ_CONT_END_CALL || ++buffers != 4 || !FromCallback(childEnding)) return;
  callbackWaiting = true;
  if (!Eventually([] { return endNow.load(); })) return;
  if (childEnding == Ending::kExitProcessFromCallback) ::ExitProcess(kEndedWhileRunning);
  std::exit(kEndedWhileRunning);
}

std::shared_ptr<sim::Board> BoardOf(uint16_t pid) {
  for (const auto& board : sim::Bus::Get().Boards())
    if (board->Config().pid == pid) return board;
  return nullptr;
}

uint32_t SlotOf(uint16_t pid) {
  for (uint32_t slot = 0; slot < VORTAQ_MAX_DEVICES; ++slot) {
    uint32_t found = 0;
    if (QueryDeviceInfo(slot, &found, nullptr, nullptr, nullptr, nullptr) == 0 && found == pid) return slot;
  }
  return VORTAQ_MAX_DEVICES;
}

// Starts both threads on the board, then stops the simulated bus where it stands: a thread of its
// own takes the bus's lock for good. The library's threads each wait for a transfer under way,
// and the stand-in's threads stop at the bus's lock, the one that fetches the process's requests
// while it holds the stand-in's own lock. So the process ends with threads stopped inside the
// stand-in's locks, as at any moment of a busy bus, but not in the middle of wine's I/O
// completions: wine 8 ends threads even while they hold its own memory lock, which completions
// take, and the ending thread completes the I/O that the others left, so that an exit from a busy
// bus hung inside wine about once in seventy. Answers the exit code to end with, without ending.
int StartBothThreadsAndStopTheBus(uint16_t pid) {
  sim::Bus::Get().SetReadTimeoutMs(20000);
  if (!sim::standin::ServeBoards()) return kNotServed;
  const std::shared_ptr<sim::Board> board = BoardOf(pid);
  if (!board || !sim::standin::ListedAsPresent(*board)) return kNotListed;
  const uint32_t slot = SlotOf(pid);
  if (slot == VORTAQ_MAX_DEVICES) return kNoSlot;
  if (ADC_BulkContinuousCallbackStart(slot, kBuffer, 4, 0, CountBuffers) != 0) return kNoStart;
  if (!Eventually([] { return buffers >= 4 && (!FromCallback(childEnding) || callbackWaiting); })) return kNoBuffers;
  if (CTR_StartMeasuringPulseWidth(slot) != 0) return kNoMonitor;
  uint16_t reading = 0;
  if (CTR_GetPulseWidthMeasurement(slot, 0, 0, &reading) == VORTAQ_ERROR_FILE_NOT_FOUND) return kNoMonitor;
  // The end of the process ends this thread holding the lock.
  std::thread([] {
    sim::Bus::Get().impl().mutex.lock();
    busStopped = true;
    ::Sleep(INFINITE);
  }).detach();
  if (!Eventually([] { return busStopped.load(); })) return kBusNotStopped;
  // The bus serves thousands of requests a second: its threads are at its lock well before this.
  ::Sleep(200);
  return kEndedWhileRunning;
}

// "--exit-child PID ENDING": the exit code of main.
int ChildMain(int argc, char** argv) {
  if (argc != 4) return kBadArguments;
  const auto pid = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 16));
  childEnding = static_cast<Ending>(std::atoi(argv[3]));
  const int code = StartBothThreadsAndStopTheBus(pid);
  if (code != static_cast<int>(kEndedWhileRunning)) return code;
  switch (childEnding) {
    case Ending::kExitProcess: ::ExitProcess(code);
    case Ending::kReturnFromMain: return code;
    default:
      endNow = true;
      ::Sleep(kChildBoundMs);
      return kCallbackDidNotEnd;
  }
}

// ---- the test ---------------------------------------------------------------------------

// This program is started again as the child of `pid` and `ending`; the child's exit code, or
// none when it has not ended within the bound (it is then ended).
std::optional<DWORD> ExitCodeOfChild(uint16_t pid, Ending ending) {
  wchar_t self[MAX_PATH];
  wchar_t arguments[64];
  std::swprintf(arguments, 64, L" --exit-child %04x %d", pid, static_cast<int>(ending));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self, length) + L"\"" + arguments;
  if (length == 0 || length == MAX_PATH ||
      !::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    ADD_FAILURE() << "this program cannot be started again: " << ::GetLastError();
    return 0;
  }
  ::CloseHandle(child.hThread);
  std::optional<DWORD> code;
  if (::WaitForSingleObject(child.hProcess, kChildBoundMs) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(child.hProcess, &code.emplace());
  } else {
    ::TerminateProcess(child.hProcess, 1);
    ::WaitForSingleObject(child.hProcess, kChildBoundMs);
  }
  ::CloseHandle(child.hProcess);
  return code;
}

class ExitTest : public ::testing::TestWithParam<std::tuple<uint16_t, Ending>> {
 protected:
  // This program serves no board while its children run, so that a CyUSB board is listed as
  // present only while a child serves it.
  static void SetUpTestSuite() { sim::standin::StopServingBoards(); }
};

INSTANTIATE_TEST_SUITE_P(
    BothDrivers, ExitTest,
    ::testing::Combine(::testing::Values(kWinUsbBoard, kCyUsbBoard),
                       ::testing::Values(Ending::kExitProcess, Ending::kReturnFromMain,
                                         Ending::kExitProcessFromCallback, Ending::kExitFromCallback)),
    [](const auto& info) {
      const char* driver = std::get<0>(info.param) == kWinUsbBoard ? "WinUSB_" : "CyUSB_";
      return driver + std::string(NameOf(std::get<1>(info.param)));
    });

TEST_P(ExitTest, TheProcessEndsWithTheAcquisitionAndTheMonitorRunning) {
  const auto [pid, ending] = GetParam();
  const std::optional<DWORD> code = ExitCodeOfChild(pid, ending);
  ASSERT_TRUE(code) << "the process did not end within " << kChildBoundMs << " ms";
  EXPECT_EQ(*code, kEndedWhileRunning);
  // Its board is listed as absent again once the driver has seen the process go.
  const std::shared_ptr<sim::Board> board = BoardOf(pid);
  ASSERT_TRUE(board);
  if (board->Config().driver != sim::Driver::WinUSB) {
    EXPECT_TRUE(Eventually([&] { return !sim::standin::ListedAsPresent(*board); }));
  }
}

}  // namespace
}  // namespace vortaq::wine

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--exit-child") == 0) return vortaq::wine::ChildMain(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
