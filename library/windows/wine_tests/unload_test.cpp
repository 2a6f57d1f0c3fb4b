// VORTAQ.dll unloaded and loaded again in one process: the unload gives the boards' handles back,
// so that the next load finds every board, also a WinUSB board, whose file is opened
// exclusively, and a CyUSB board's files are not left open load after load. An application
// that ended its monitors, captures and acquisitions before unloading finds its boards again.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "eventually.h"
#include "loaded_library.h"
#include "platform/sim/board_adc.h"
#include "platform/sim/sim.h"
#include "standin/standin.h"

namespace vortaq::wine {
namespace {

constexpr uint16_t kWinUsbBoard = 0x8040;  // converter, counters and digital bytes
constexpr uint16_t kCyUsbBoard = 0x8041;   // the same on the CyUSB driver

void VORTAQ_CALL IgnoreBuffers(uint16_t*, uint32_t, uint32_t, uint32_t) {}

class UnloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::Bus::Get().SetReadTimeoutMs(20000);  // a reply that never comes fails the transfer
    for (const auto& board : sim::Bus::Get().Boards()) sim::PaceStream(*board, 4'000'000);
    ASSERT_TRUE(sim::standin::ServeBoards()) << "the stand-in board driver is not running";
  }
  static void TearDownTestSuite() { sim::standin::StopServingBoards(); }

  // The boards' converters start a capture as soon as it is armed (or wait for a start).
  static void StartCapturesOnArming(bool on) {
    for (const auto& board : sim::Bus::Get().Boards())
      sim::WithAnalogInput(*board, [on](sim::AnalogInput& a) { a.startOnArm = on; });
  }

  // After an unload: no WinUSB interface and no CyUSB file is left open.
  static void ExpectNothingLeftOpen() {
    EXPECT_EQ(sim::standin::LiveInterfaces(), 0u) << "a WinUSB interface was left behind";
    EXPECT_TRUE(Eventually([] { return sim::standin::OpenBoardFiles() == 0; }))
        << sim::standin::OpenBoardFiles() << " board files were left open";
  }
};

TEST_F(UnloadTest, TheNextLoadFindsEveryBoardAndNoHandleIsLeftOpen) {
  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE("load " + std::to_string(cycle));
    {
      LoadedLibrary library;
      ASSERT_TRUE(library);
      EXPECT_NE(library.SlotOf(kCyUsbBoard), VORTAQ_MAX_DEVICES) << "the CyUSB board was not found";
      EXPECT_NE(library.SlotOf(kWinUsbBoard), VORTAQ_MAX_DEVICES) << "the WinUSB board was not found";
    }
    ExpectNothingLeftOpen();
  }
}

// Each board's library threads were started and ended with the application's own calls before
// the unload: a pulse-width monitor, a capture (aborted while it waited for samples, its worker
// kept in the slot) and a continuous acquisition.
TEST_F(UnloadTest, BoardsWhoseLibraryThreadsEndedAreFoundByTheNextLoad) {
  {
    LoadedLibrary library;
    ASSERT_TRUE(library);
    const auto startMonitor = library.Get<decltype(CTR_StartMeasuringPulseWidth)>("CTR_StartMeasuringPulseWidth");
    const auto stopMonitor = library.Get<decltype(CTR_StopMeasuringPulseWidth)>("CTR_StopMeasuringPulseWidth");
    const auto acquire = library.Get<decltype(ADC_BulkAcquire)>("ADC_BulkAcquire");
    const auto abort = library.Get<decltype(ADC_BulkAbort)>("ADC_BulkAbort");
    const auto startContinuous =
        library.Get<decltype(ADC_BulkContinuousCallbackStart)>("ADC_BulkContinuousCallbackStart");
    const auto endContinuous = library.Get<decltype(ADC_BulkContinuousEnd)>("ADC_BulkContinuousEnd");
    for (uint16_t pid : {kWinUsbBoard, kCyUsbBoard}) {
      const uint32_t slot = library.SlotOf(pid);
      ASSERT_NE(slot, VORTAQ_MAX_DEVICES) << std::hex << pid;
      EXPECT_EQ(startMonitor(slot), 0u);
      EXPECT_EQ(stopMonitor(slot), 0u);
      uint16_t samples[8];
      EXPECT_EQ(acquire(slot, sizeof samples, samples), 0u);
      EXPECT_EQ(abort(slot), 0u);
      EXPECT_EQ(startContinuous(slot, 4096, 4, 0, IgnoreBuffers), 0u);
      EXPECT_EQ(endContinuous(slot, nullptr), 0u);
    }
  }
  ExpectNothingLeftOpen();
  LoadedLibrary library;
  EXPECT_NE(library.SlotOf(kCyUsbBoard), VORTAQ_MAX_DEVICES) << "the CyUSB board was not found";
  EXPECT_NE(library.SlotOf(kWinUsbBoard), VORTAQ_MAX_DEVICES) << "the WinUSB board was not found";
}

// A capture of the board's samples run to its end and polled until nothing is left, then the
// unload, load after load: the poll that saw the end joined the capture's thread, so the library
// goes at once, and no thread handle is left behind per capture.
TEST_F(UnloadTest, CapturesPolledToTheirEndThenTheUnload) {
  StartCapturesOnArming(true);
  std::size_t handles = 0;
  for (int cycle = 1; cycle <= 40; ++cycle) {
    SCOPED_TRACE("load " + std::to_string(cycle));
    {
      LoadedLibrary library;
      ASSERT_TRUE(library);
      const auto acquire = library.Get<decltype(ADC_BulkAcquire)>("ADC_BulkAcquire");
      const auto poll = library.Get<decltype(ADC_BulkPoll)>("ADC_BulkPoll");
      for (uint16_t pid : {kWinUsbBoard, kCyUsbBoard}) {
        const uint32_t slot = library.SlotOf(pid);
        ASSERT_NE(slot, VORTAQ_MAX_DEVICES) << std::hex << pid;
        uint16_t samples[64];
        ASSERT_EQ(acquire(slot, sizeof samples, samples), 0u);
        uint32_t left = ~0u;
        ASSERT_TRUE(Eventually([&] { return poll(slot, &left) != 0 || left == 0; }));
        ASSERT_EQ(poll(slot, &left), 0u);
        ASSERT_EQ(left, 0u);
      }
    }  // the unload: the library must be gone at once
    // The stand-in WinUSB.dll closes its transfers' threads a moment later, and the system may
    // open a handle of its own once in a while: a handle left per capture, or per load, still
    // makes at least one more each cycle.
    if (cycle == 1) handles = OpenHandles();
    if (cycle % 20 == 0) {
      ASSERT_TRUE(Eventually([&] { return OpenHandles() < handles + (cycle - 1); }))
          << OpenHandles() - handles << " handles were left behind by " << 2 * (cycle - 1) << " captures";
    }
  }
  StartCapturesOnArming(false);
  ExpectNothingLeftOpen();
}

// The library unloaded right after a capture started, never polled: the capture's thread holds
// the library while it runs and lets go of it as it ends, so the unload comes then, nothing of
// the unloaded library runs, and no handle of a library thread is left behind. (The unload then
// runs on the capture's thread, so the threading run time's record of this program's thread,
// which holds a handle of it, stays: the README says so.)
TEST_F(UnloadTest, AnUnloadRightAfterACaptureStartedComesAsItEnds) {
  StartCapturesOnArming(true);
  std::size_t threadHandles = 0;
  for (int cycle = 1; cycle <= 30; ++cycle) {
    SCOPED_TRACE("load " + std::to_string(cycle));
    LoadedLibrary library;
    ASSERT_TRUE(library);
    const auto acquire = library.Get<decltype(ADC_BulkAcquire)>("ADC_BulkAcquire");
    const uint32_t slot = library.SlotOf(cycle % 2 == 0 ? kWinUsbBoard : kCyUsbBoard);
    ASSERT_NE(slot, VORTAQ_MAX_DEVICES);
    static uint16_t samples[4096];
    ASSERT_EQ(acquire(slot, sizeof samples, samples), 0u);
    library.UnloadAsThreadsEnd();
    if (cycle == 1) threadHandles = OtherThreadsHandles();
  }
  // The stand-in WinUSB.dll closes its transfers' threads a moment later.
  EXPECT_TRUE(Eventually([&] { return OtherThreadsHandles() <= threadHandles; }))
      << OtherThreadsHandles() - threadHandles << " handles of other threads were left behind by 29 captures";
  StartCapturesOnArming(false);
  ExpectNothingLeftOpen();
}

std::atomic<uint32_t> g_buffers{0};
void VORTAQ_CALL CountBuffers(uint16_t*, uint32_t, uint32_t Flags, uint32_t) {
  if (Flags != VORTAQ_CONT_END_CALL) ++g_buffers;
}

// The library unloaded while a continuous acquisition streams on one board and the pulse-width
// monitor polls the other: nothing of it is unmapped under their threads. It stays loaded, the
// callback is still called, a load meanwhile gets the same library back, whose End and stop reach
// them, and the unload after that goes at once.
TEST_F(UnloadTest, AnUnloadWhileThreadsRunLeavesTheLibraryLoadedUntilTheyEnd) {
  LoadedLibrary library;
  ASSERT_TRUE(library);
  const uint32_t streaming = library.SlotOf(kWinUsbBoard);
  const uint32_t monitored = library.SlotOf(kCyUsbBoard);
  ASSERT_NE(streaming, VORTAQ_MAX_DEVICES);
  ASSERT_NE(monitored, VORTAQ_MAX_DEVICES);
  const auto start = library.Get<decltype(ADC_BulkContinuousCallbackStart)>("ADC_BulkContinuousCallbackStart");
  const auto startMonitor = library.Get<decltype(CTR_StartMeasuringPulseWidth)>("CTR_StartMeasuringPulseWidth");
  ASSERT_EQ(start(streaming, 4096, 4, 0, CountBuffers), 0u);
  ASSERT_EQ(startMonitor(monitored), 0u);
  ASSERT_TRUE(Eventually([] { return g_buffers > 2; }));
  const HMODULE first = library.Module();
  library.UnloadWhileThreadsRun();

  const uint32_t afterUnload = g_buffers;
  EXPECT_TRUE(Eventually([&] { return g_buffers > afterUnload + 10; })) << "the acquisition stopped at the unload";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the monitor polls on meanwhile

  LoadedLibrary again;
  ASSERT_EQ(again.Module(), first) << "a load while the threads run gets another library";
  const auto end = again.Get<decltype(ADC_BulkContinuousEnd)>("ADC_BulkContinuousEnd");
  const auto stopMonitor = again.Get<decltype(CTR_StopMeasuringPulseWidth)>("CTR_StopMeasuringPulseWidth");
  EXPECT_EQ(end(streaming, nullptr), 0u);
  EXPECT_EQ(stopMonitor(monitored), 0u);
}  // the unload: the library must be gone at once

}  // namespace
}  // namespace vortaq::wine
