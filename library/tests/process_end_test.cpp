// The end of a program that has the library's threads running (exit, or a return from main):
// the exit hook waits for nothing that waits for the exiting thread, no library thread starts
// once it has run, and however many acquisitions a program starts, the hook takes a bounded
// place in the process's exit list. Each case runs in a child process, with a bound that ends a
// hang by SIGALRM; ThreadSanitizer and AddressSanitizer see what the threads touch while the
// process tears down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/device_table.h"
#include "core/library_thread.h"
#include "platform/sim/sim.h"
#include "support/sim_fixture.h"
#include "vortaq.h"

namespace vortaq::test {
namespace {

using namespace std::chrono_literals;
using sim::Driver;

constexpr uint16_t kAdcBoard = 0x8040;     // the converter and one counter chip
constexpr uint16_t kStreamBoard = 0x4001;  // the analog-output stream

void RunsInAChild() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// ---- exit from a callback while another callback ends that acquisition

std::atomic<bool> g_slot0Called{false};
std::atomic<bool> g_endingSlot0{false};
std::atomic<bool> g_slot1Called{false};

// Slot 1's callback ends slot 0's acquisition, which waits for slot 0's callback to return. Slot
// 1's first buffer may come before slot 0's on a loaded machine: an End that came first would end
// slot 0's acquisition before its board delivered anything, and nothing would end the program.
void VORTAQ_CALL EndsTheOther(uint16_t*, uint32_t size, uint32_t, uint32_t) {
  if (size == 0 || g_slot1Called.exchange(true)) return;
  Eventually([] { return g_slot0Called.load(); }, 10s);
  g_endingSlot0 = true;
  ADC_BulkContinuousEnd(0, nullptr);
}

// Slot 0's first callback ends the program once that End is under way (and has had time to wait
// for this very callback).
void VORTAQ_CALL ExitsOnceTheOtherEnds(uint16_t*, uint32_t size, uint32_t, uint32_t) {
  if (size == 0) return;
  g_slot0Called = true;
  while (!g_endingSlot0) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  std::exit(0);
}

class ProcessEndTest : public ::testing::TestWithParam<Driver> {};

TEST_P(ProcessEndTest, ACallbackMayExitWhileAnotherCallbackEndsItsAcquisition) {
  RunsInAChild();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EXIT(
        {
          alarm(30);
          sim::Bus& bus = sim::Bus::Get();
          bus.Plug({.pid = kAdcBoard, .driver = GetParam()});
          bus.Plug({.pid = kAdcBoard, .driver = GetParam()});
          if (GetDevices() != 3u) std::_Exit(2);
          if (ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, ExitsOnceTheOtherEnds) != 0) std::_Exit(3);
          if (ADC_BulkContinuousCallbackStart(1, 4096, 4, 1, EndsTheOther) != 0) std::_Exit(4);
          for (;;) std::this_thread::sleep_for(1s);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, ProcessEndTest, ::testing::Values(Driver::CyUSB, Driver::WinUSB),
                         [](const auto& info) { return info.param == Driver::CyUSB ? "CyUSB" : "WinUSB"; });

// ---- starts once the exit hook has run

void VORTAQ_CALL Ignore(uint16_t*, uint32_t, uint32_t, uint32_t) {}

// The threads of the process, the calling one included.
std::size_t ThreadsOfTheProcess() {
  std::size_t threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) threads += entry.is_directory();
  return threads;
}

// An exit handler registered before the library's first call runs after the library's hook: each
// call there that would start a thread answers 995, and no thread of the library runs.
TEST(ProcessEnd, StartsAfterTheExitHookAnswer995AndStartNothing) {
  RunsInAChild();
  EXPECT_EXIT(
      {
        alarm(30);
        // Besides this one, a sanitizer's own thread may run, started with the first thread.
        std::thread([] {}).join();
        static const std::size_t threadsBefore = ThreadsOfTheProcess();
        std::atexit([] {
          static std::vector<uint16_t> samples(4096);
          static std::vector<uint16_t> scan(16);
          double hz = 1000;
          struct Start {
            int code;
            uint32_t status;
          };
          const Start starts[] = {
              {10, CTR_StartMeasuringPulseWidth(0)},
              {11, ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, Ignore)},
              {12, ADC_BulkAcquire(0, 8192, samples.data())},
              {13, DACOutputOpen(1, &hz)},
              {14, ADC_GetTrigScan(0, scan.data(), 1000)},
          };
          for (const Start& start : starts)
            if (start.status != VORTAQ_ERROR_OPERATION_ABORTED) std::_Exit(start.code);
          if (ThreadsOfTheProcess() != threadsBefore) std::_Exit(20);
        });
        sim::Bus& bus = sim::Bus::Get();
        bus.Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
        bus.Plug({.pid = kStreamBoard, .driver = Driver::WinUSB});
        if (GetDevices() != 3u) std::_Exit(2);
        // One acquisition ran and ended, so that its start registered the hook again.
        if (ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, Ignore) != 0) std::_Exit(3);
        if (ADC_BulkContinuousEnd(0, nullptr) != 0) std::_Exit(4);
        if (CTR_StartMeasuringPulseWidth(0) != 0) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Another thread of the program stops and starts the pulse-width monitor, a capture and an
// analog-output stream over and over while the program ends: what it starts once the hook has run
// answers 995, so that no monitor, capture or writer runs while the library's objects go.
TEST(ProcessEnd, AThreadThatKeepsStartingWhileTheProgramEnds) {
  RunsInAChild();
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EXIT(
        {
          alarm(30);
          sim::Bus& bus = sim::Bus::Get();
          bus.Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
          bus.Plug({.pid = kStreamBoard, .driver = Driver::WinUSB});
          if (GetDevices() != 3u) std::_Exit(2);
          static std::atomic<uint32_t> rounds{0};
          std::thread([] {
            static std::vector<uint16_t> samples(4096);
            for (;;) {
              CTR_StopMeasuringPulseWidth(0);
              CTR_StartMeasuringPulseWidth(0);
              ADC_BulkAbort(0);
              ADC_BulkAcquire(0, 8192, samples.data());
              double hz = 1000;
              DACOutputClose(1, 0);
              DACOutputOpen(1, &hz);
              ++rounds;
            }
          }).detach();
          while (rounds < 3) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---- starts under way when the program ends

// The bound of the scenarios below, each of which ends in well under a second (ThreadSanitizer
// adds a second at the exit of a process whose threads still run). A hook that waits for good, or
// for the time-out of a triggered scan (kScanTimeoutMs), is ended by SIGALRM before.
constexpr unsigned kBoundSeconds = 8;
constexpr int32_t kScanTimeoutMs = 10000;
constexpr uint32_t kNoAnswer = ~0u;

// A start held in a control request that it makes under its permit, before its worker is in the
// slot.
struct HeldStart {
  const char* name;
  uint32_t slot;
  uint8_t request;
  uint32_t (*start)();
  bool (*workerInSlot)();  // read under the worker's lock
};

void PrintTo(const HeldStart& start, std::ostream* out) { *out << start.name; }

// The capture holds its lock across its arming, and the hook's stop of the capture waits for that
// lock. The open resets its stream in its first control request outside the writer's lock: only
// the hook's wait for the open's permit keeps its writer from being stored after the hook.
const HeldStart kHeldStarts[] = {
    {"AnalogOutputOpen", 1, 0xB0,
     [] {
       double hz = 1000;
       return DACOutputOpen(1, &hz);
     },
     [] {
       std::lock_guard<std::mutex> lock(Slot(1).DACWorkerLock);
       return Slot(1).WorkerThread != nullptr;
     }},
    {"Capture", 0, 0xBC,
     [] {
       static std::vector<uint16_t> samples(4096);
       return ADC_BulkAcquire(0, 8192, samples.data());
     },
     [] {
       std::lock_guard<std::mutex> lock(Slot(0).ADCCaptureLock);
       return Slot(0).ADCWorker != nullptr;
     }},
};

class StartHeldAtTheExit : public ::testing::TestWithParam<HeldStart> {};

// The program ends while a start is held: the exit hook waits for it, a start made meanwhile
// answers 995, and once the held start is let go (it answers 0), the hook stops the worker it
// stored in the slot, so that an exit handler that runs after the hook finds none, and the
// process ends.
TEST_P(StartHeldAtTheExit, IsWaitedForAndStoppedWhileLaterStartsAnswer995) {
  RunsInAChild();
  EXPECT_EXIT(
      {
        alarm(kBoundSeconds);
        static const HeldStart held = GetParam();
        static std::atomic<uint32_t> heldAnswer{kNoAnswer};
        std::atexit([] {
          if (!Eventually([] { return heldAnswer != kNoAnswer; }, 2s)) std::_Exit(10);
          if (heldAnswer != 0) std::_Exit(11);
          if (held.workerInSlot()) std::_Exit(12);
        });
        sim::Bus& bus = sim::Bus::Get();
        bus.Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
        bus.Plug({.pid = kStreamBoard, .driver = Driver::WinUSB});
        if (GetDevices() != 3u) std::_Exit(2);
        // The bus keeps its boards to the end of the process.
        static sim::Board& board = *bus.Boards().at(held.slot);
        board.InjectFault({.match = {.kind = sim::LogEntry::Kind::Control, .request = held.request},
                            .action = sim::Fault::Action::Stall});
        std::thread([] { heldAnswer = held.start(); }).detach();
        if (!Eventually([] { return board.StalledTransfers() == 1; }, 2s)) std::_Exit(3);
        std::thread([] {
          std::this_thread::sleep_for(150ms);
          if (CTR_StartMeasuringPulseWidth(0) != VORTAQ_ERROR_OPERATION_ABORTED) std::_Exit(4);
          std::this_thread::sleep_for(150ms);
          board.ReleaseStalls();
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Starts, StartHeldAtTheExit, ::testing::ValuesIn(kHeldStarts),
                         [](const auto& info) { return std::string(info.param.name); });

// A permit counted before the hook began and paused there until the hook waits for it: the
// refusal it reads then answers 995, and no monitor runs once the hook has stopped the workers.
std::atomic<bool> g_permitPaused{false};
std::atomic<bool> g_permitLetGo{false};

void PauseTheFirstPermit() {
  if (g_permitPaused.exchange(true)) return;
  Eventually([] { return g_permitLetGo.load(); }, 2s);
}

TEST(ProcessEnd, APermitCountedBeforeTheHookReadsItsRefusal) {
  RunsInAChild();
  EXPECT_EXIT(
      {
        alarm(kBoundSeconds);
        static std::atomic<uint32_t> answer{kNoAnswer};
        std::atexit([] {
          if (!Eventually([] { return answer != kNoAnswer; }, 2s)) std::_Exit(10);
          if (answer != VORTAQ_ERROR_OPERATION_ABORTED) std::_Exit(11);
          std::lock_guard<std::mutex> lock(Slot(0).CtrMonitorLock);
          if (Slot(0).CtrMonitorThread) std::_Exit(12);
        });
        sim::Bus::Get().Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
        if (GetDevices() != 1u) std::_Exit(2);
        vortaq::testing::PauseBetweenPermitSteps(PauseTheFirstPermit);
        std::thread([] { answer = CTR_StartMeasuringPulseWidth(0); }).detach();
        if (!Eventually([] { return g_permitPaused.load(); }, 2s)) std::_Exit(3);
        std::thread([] {
          std::this_thread::sleep_for(150ms);
          g_permitLetGo = true;
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A scan waiting for its trigger holds no permit across its read: the program ends at once, not
// when the scan's time-out starts the board.
TEST(ProcessEnd, ATriggeredScanWaitingForItsTriggerDoesNotHoldTheEnd) {
  RunsInAChild();
  EXPECT_EXIT(
      {
        alarm(kBoundSeconds);
        static sim::Board& board = *sim::Bus::Get().Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
        if (GetDevices() != 1u) std::_Exit(2);
        std::thread([] {
          static uint16_t counts[16];
          ADC_GetTrigScan(0, counts, kScanTimeoutMs);
        }).detach();
        if (!Eventually([] { return board.WaitingReads() == 1; }, 2s)) std::_Exit(3);
        std::this_thread::sleep_for(100ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the exit list

// Acquisitions started and ended all day register the exit hook a bounded number of times.
TEST(ProcessEnd, ManyStartsRegisterTheExitHookABoundedNumberOfTimes) {
  RunsInAChild();
  EXPECT_EXIT(
      {
        alarm(60);
        sim::Bus::Get().Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
        if (GetDevices() != 1u) std::_Exit(2);
        const std::size_t before = sim::ExitHandlersRegistered();
        for (int start = 0; start < 200; ++start) {
          if (ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, Ignore) != 0) std::_Exit(3);
          if (ADC_BulkContinuousEnd(0, nullptr) != 0) std::_Exit(4);
        }
        std::_Exit(sim::ExitHandlersRegistered() - before <= 1 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vortaq::test
