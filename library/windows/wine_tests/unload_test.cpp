// VORTAQ.dll unloaded and loaded again in one process: the unload gives the boards' handles back,
// so that the next load finds every board, also a WinUSB board, whose file is opened
// exclusively, and a CyUSB board's files are not left open load after load. An application
// that ended its monitors, captures and acquisitions before unloading finds its boards again.
#include <windows.h>

#include <cstdint>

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

}  // namespace
}  // namespace vortaq::wine
