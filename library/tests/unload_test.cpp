// What the library gives back when its application unloads it (the Windows library's unload by
// FreeLibrary runs GiveBoardsBackAtUnload under the system's loader lock): the handles of every
// slot on which no library thread runs, so that a later load finds the board, and nothing of a
// slot whose thread may still be using them, without waiting for that thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>

#include "core/discovery.h"
#include "core/unload.h"
#include "platform/sim/board_adc.h"
#include "support/sim_fixture.h"

namespace vortaq::test {
namespace {

using sim::Driver;

constexpr uint16_t kCounters = 0x8006;  // two counter chips
constexpr uint16_t kAdc = 0x8040;       // the converter, on either driver
constexpr uint16_t kDacStream = 0x4001;

void VORTAQ_CALL IgnoreBuffers(uint16_t*, uint32_t, uint32_t, uint32_t) {}

uint16_t captureBuffer[8];

// What runs on slot 0 when the library is unloaded: `start` makes it run (0: it does), `end` ends
// it with the application's own call once the unload has been looked at.
struct Case {
  const char* what;
  uint16_t pid;
  Driver driver;
  std::function<uint32_t()> start;
  std::function<void()> end;
  bool threadRuns;
};

const Case kCases[] = {
    {"nothing, CyUSB", kCounters, Driver::CyUSB, [] { return OpenDevice(0); }, [] {}, false},
    {"nothing, WinUSB", kCounters, Driver::WinUSB, [] { return OpenDevice(0); }, [] {}, false},
    {"a pulse-width monitor", kCounters, Driver::CyUSB, [] { return CTR_StartMeasuringPulseWidth(0); },
     [] { CTR_StopMeasuringPulseWidth(0); }, true},
    {"a stopped pulse-width monitor", kCounters, Driver::WinUSB,
     [] { return CTR_StartMeasuringPulseWidth(0) | CTR_StopMeasuringPulseWidth(0); }, [] {}, false},
    // The board is never told to start: the capture waits for its samples.
    {"a capture", kAdc, Driver::WinUSB, [] { return ADC_BulkAcquire(0, sizeof captureBuffer, captureBuffer); },
     [] { ADC_BulkAbort(0); }, true},
    {"an aborted capture, whose worker stays in the slot", kAdc, Driver::CyUSB,
     [] {
       const uint32_t status = ADC_BulkAcquire(0, sizeof captureBuffer, captureBuffer);
       return status != 0 ? status : ADC_BulkAbort(0);
     },
     [] {}, false},
    {"a continuous acquisition", kAdc, Driver::WinUSB,
     [] { return ADC_BulkContinuousCallbackStart(0, 1024, 2, 0, IgnoreBuffers); },
     [] { ADC_BulkContinuousEnd(0, nullptr); }, true},
    {"an analog-output stream", kDacStream, Driver::CyUSB,
     [] {
       double hz = 1000.0;
       return DACOutputOpen(0, &hz);
     },
     [] { DACOutputClose(0, 0); }, true},
};

class UnloadTest : public SimTest {};

TEST_F(UnloadTest, AnUnloadGivesBackTheHandlesOfEverySlotWithoutARunningLibraryThread) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    auto board = PlugAndScan(c.pid, c.driver);
    if (c.pid == kAdc) sim::PaceStream(*board, 1'000'000);  // a running stream keeps the log small
    ASSERT_EQ(c.start(), 0u);

    GiveBoardsBackAtUnload();
    EXPECT_EQ(Dev(0).bGotHandle.load(), c.threadRuns);
    if (c.threadRuns) {
      EXPECT_GT(Bus().OpenHandles(), 0u);
    } else {
      EXPECT_EQ(Bus().OpenHandles(), 0u);
    }
    c.end();
  }
}

// A second board beside one whose monitor runs still gets its handles back.
TEST_F(UnloadTest, ARunningThreadKeepsOnlyItsOwnSlot) {
  PlugAndScan(kCounters, Driver::CyUSB);
  PlugAndScan(kCounters, Driver::WinUSB);
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  ASSERT_EQ(OpenDevice(1), 0u);

  GiveBoardsBackAtUnload();
  EXPECT_TRUE(Dev(0).bGotHandle);
  EXPECT_FALSE(Dev(1).bGotHandle);
  CTR_StopMeasuringPulseWidth(0);
}

// Another thread holds a worker lock of slot 0 (it may be storing a worker that is starting, or
// taking one out to stop it): the unload, which cannot wait under the loader's lock, leaves that
// slot's handles alone without waiting for the lock, and gives back those of slot 1.
TEST_F(UnloadTest, ASlotWhoseWorkerLockIsHeldKeepsItsHandles) {
  const struct {
    const char* name;
    std::mutex TDeviceData::*lock;
  } locks[] = {
      {"CtrMonitorLock", &TDeviceData::CtrMonitorLock},
      {"DACWorkerLock", &TDeviceData::DACWorkerLock},
      {"ADCCaptureLock", &TDeviceData::ADCCaptureLock},
  };
  for (const auto& l : locks) {
    SCOPED_TRACE(l.name);
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    PlugAndScan(kCounters, Driver::CyUSB);
    ASSERT_EQ(OpenDevice(0), 0u);
    const std::size_t slot0Handles = Bus().OpenHandles();
    PlugAndScan(kCounters, Driver::WinUSB);
    ASSERT_EQ(OpenDevice(1), 0u);

    std::promise<void> held, unloaded;
    auto holder = std::async(std::launch::async, [&, unloadedToo = unloaded.get_future()] {
      std::lock_guard<std::mutex> lock(Dev(0).*l.lock);
      held.set_value();
      // Let go after the unload, or after a while if the unload waits for the lock.
      unloadedToo.wait_for(std::chrono::seconds(5));
    });
    held.get_future().wait();
    auto unload = std::async(std::launch::async, [] { GiveBoardsBackAtUnload(); });
    const bool returned = unload.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the unload waited for the lock";
    unloaded.set_value();
    holder.wait();
    unload.wait();
    EXPECT_TRUE(Dev(0).bGotHandle) << "the slot gave its handles back under the thread holding its lock";
    EXPECT_FALSE(Dev(1).bGotHandle);
    EXPECT_EQ(Bus().OpenHandles(), slot0Handles);
  }
}

}  // namespace
}  // namespace vortaq::test
