// Device indices, the per-thread handle table, closing a slot and the translation of failed
// transfers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/device_table.h"
#include "core/discovery.h"
#include "core/transport.h"
#include "support/sim_fixture.h"

namespace vortaq::test {
namespace {

using sim::Driver;

class DeviceTableTest : public SimTest {
 protected:

  // Binds boards so that exactly the listed slots are bound (the others are marked removed
  // while scanning, then cleared).
  void BindSlots(std::initializer_list<uint32_t> slots) {
    uint32_t highest = 0;
    for (uint32_t s : slots) highest = std::max(highest, s);
    for (uint32_t s = 0; s <= highest; ++s) PlugAndScan(0x8001);
    for (uint32_t s = 0; s <= highest; ++s)
      if (std::find(slots.begin(), slots.end(), s) == slots.end()) {
        ASSERT_EQ(VORTAQ_CloseDevice(s), 0u);
      }
  }
};

TEST_F(DeviceTableTest, ResolvesSpecialIndices) {
  struct Case {
    std::vector<uint32_t> bound;
    uint32_t index;
    Status status;
    uint32_t resolved;
  };
  const Case cases[] = {
      {{3, 5}, FirstDeviceIndex, 0, 3},
      {{3, 5}, OnlyDeviceIndex, ERROR_DUP_NAME, 3},
      {{5}, OnlyDeviceIndex, 0, 5},
      {{5}, FirstDeviceIndex, 0, 5},
      {{}, FirstDeviceIndex, ERROR_FILE_NOT_FOUND, FirstDeviceIndex},
      {{}, OnlyDeviceIndex, ERROR_FILE_NOT_FOUND, OnlyDeviceIndex},
      {{}, 7, 0, 7},
      {{}, 31, 0, 31},
      {{}, 32, ERROR_INVALID_INDEX, 32},
      {{}, 0xFFFFFFFC, ERROR_INVALID_INDEX, 0xFFFFFFFC},
      {{}, 0xFFFFFFFF, ERROR_INVALID_INDEX, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    for (uint32_t s : c.bound) Dev(s).bGotHandle = true;  // only the flag is looked at
    uint32_t index = c.index;
    EXPECT_EQ(ResolveIndex(index), c.status) << std::hex << c.index;
    EXPECT_EQ(index, c.resolved) << std::hex << c.index;
    for (uint32_t s : c.bound) Dev(s).bGotHandle = false;
  }
}

TEST_F(DeviceTableTest, CallsOnEmptyAndRemovedSlots) {
  uint32_t size = 0;
  EXPECT_EQ(GenericVendorRead(7, 0x11, 0, 0, &size, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GenericVendorRead(32, 0x11, 0, 0, &size, nullptr), ERROR_INVALID_INDEX);
  EXPECT_EQ(GenericVendorRead(FirstDeviceIndex, 0x11, 0, 0, &size, nullptr), ERROR_FILE_NOT_FOUND);

  auto board = PlugAndScan(0x8001);
  ASSERT_EQ(OpenDevice(0), 0u);
  Bus().Unplug(*board);
  EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 0, nullptr), ERROR_DEVICE_REMOVED);
  EXPECT_TRUE(Dev(0).bDeviceWasHere);
  EXPECT_FALSE(Dev(0).bGotHandle);
  EXPECT_EQ(GenericVendorRead(0, 0x11, 0, 0, &size, nullptr), ERROR_DEVICE_REMOVED);
}

TEST_F(DeviceTableTest, CloseDevice) {
  EXPECT_EQ(VORTAQ_CloseDevice(4), ERROR_INVALID_HANDLE);  // never used
  EXPECT_EQ(VORTAQ_CloseDevice(FirstDeviceIndex), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(VORTAQ_CloseDevice(40), ERROR_INVALID_INDEX);

  PlugAndScan(0x8001);
  PlugAndScan(0x8002, Driver::WinUSB);
  EXPECT_EQ(Bus().OpenHandles(), 3u);  // CyUSB file; WinUSB file and interface
  EXPECT_EQ(VORTAQ_CloseDevice(FirstDeviceIndex), 0u);  // the lowest bound slot
  EXPECT_FALSE(Dev(0).bGotHandle);
  EXPECT_TRUE(Dev(1).bGotHandle);
  EXPECT_EQ(VORTAQ_CloseDevice(0), ERROR_INVALID_HANDLE);  // a second close
  EXPECT_EQ(VORTAQ_CloseDevice(1), 0u);
  EXPECT_EQ(Dev(1).hWinUSBFile, nullptr);
  EXPECT_EQ(Bus().OpenHandles(), 0u);
}

TEST_F(DeviceTableTest, CloseOfRemovedSlotEmptiesIt) {
  auto board = PlugAndScan(0x8001);
  ASSERT_EQ(OpenDevice(0), 0u);
  Bus().Unplug(*board);
  ASSERT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 0, nullptr), ERROR_DEVICE_REMOVED);
  EXPECT_EQ(VORTAQ_CloseDevice(0), 0u);
  EXPECT_FALSE(Dev(0).bDeviceWasHere);
  EXPECT_EQ(VORTAQ_CloseDevice(0), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTableTest, TranslateTransferErrorTable) {
  struct Case {
    uint32_t lastError;
    Status status;
    bool staysBound;
  };
  const Case cases[] = {
      {0, ERROR_GEN_FAILURE, true},   {2, ERROR_DEVICE_REMOVED, false}, {5, 5, true},
      {6, ERROR_DEVICE_REMOVED, false}, {1167, ERROR_DEVICE_REMOVED, false},
      {1617, ERROR_DEVICE_REMOVED, false}, {121, 121, true},
  };
  for (const Case& c : cases) {
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    PlugAndScan(0x8001);
    Dev(0).bDACOpen = true;
    platform::SetLastErrorValue(c.lastError);
    EXPECT_EQ(TranslateTransferError(0), c.status) << c.lastError;
    EXPECT_EQ(Dev(0).bGotHandle, c.staysBound) << c.lastError;
    EXPECT_EQ(Dev(0).bDeviceWasHere, !c.staysBound) << c.lastError;
    EXPECT_EQ(Dev(0).bDACOpen, c.staysBound) << c.lastError;
  }
}

// Threads that meet once: each waits, within a bound, until all have arrived.
class Meeting {
 public:
  explicit Meeting(int threads) : threads_(threads) {}
  bool ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= threads_; });
  }

 private:
  const int threads_;
  std::mutex mutex_;
  std::condition_variable all_;
  int arrived_ = 0;
};

// Each thread that transfers on a CyUSB slot opens a handle of its own and keeps it while it
// lives; as it ends, the handle is closed and its entry goes, whoever made the thread.
TEST_F(DeviceTableTest, EachCyUsbThreadGetsItsOwnHandleUntilItEnds) {
  auto board = PlugAndScan(0x8001);
  ASSERT_EQ(Dev(0).HandleTable.size(), 1u);  // the scanning thread's
  Meeting transferred(4), looked(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      uint8_t data[2];
      uint32_t size = sizeof data;
      EXPECT_EQ(GenericVendorRead(0, 0xA3, 0x8000, 1, &size, data), 0u);
      EXPECT_EQ(GenericVendorRead(0, 0xA3, 0x8000, 1, &size, data), 0u);  // reuses its handle
      EXPECT_TRUE(transferred.ArriveAndWait());
      EXPECT_TRUE(looked.ArriveAndWait());
    });
  }
  ASSERT_TRUE(transferred.ArriveAndWait());
  {
    std::lock_guard<std::mutex> lock(Dev(0).hHandleTableMutex);
    EXPECT_EQ(Dev(0).HandleTable.size(), 4u);
  }
  EXPECT_EQ(Bus().OpenHandles(), 4u);
  EXPECT_TRUE(looked.ArriveAndWait());
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(Dev(0).HandleTable.size(), 1u);
  EXPECT_EQ(Bus().OpenHandles(), 1u);
  EXPECT_EQ(VORTAQ_CloseDevice(0), 0u);
  EXPECT_TRUE(Dev(0).HandleTable.empty());
  EXPECT_EQ(Bus().OpenHandles(), 0u);
}

// A thread that scanned and bound a CyUSB board keeps its handle as its own: it goes with the
// thread, and the slot stays bound for the threads that follow.
TEST_F(DeviceTableTest, TheScanningThreadsCyUsbHandleGoesWithIt) {
  Bus().Plug({.pid = 0x8001, .driver = Driver::CyUSB});
  std::thread scanner([] { EXPECT_EQ(GetDevices(), 1u); });
  scanner.join();
  EXPECT_TRUE(Dev(0).HandleTable.empty());
  EXPECT_EQ(Bus().OpenHandles(), 0u);
  uint8_t data[2];
  uint32_t size = sizeof data;
  EXPECT_EQ(GenericVendorRead(0, 0xA3, 0x8000, 1, &size, data), 0u);
  EXPECT_EQ(Bus().OpenHandles(), 1u);
}

TEST_F(DeviceTableTest, WinUsbThreadsShareOneInterfaceHandle) {
  PlugAndScan(0x8001, Driver::WinUSB);
  for (int i = 0; i < 2; ++i) {
    std::thread worker([] {
      uint8_t data[3];
      uint32_t size = sizeof data;
      EXPECT_EQ(GenericVendorRead(0, 0xA3, 0x8000, 1, &size, data), 0u);
    });
    worker.join();
  }
  EXPECT_EQ(Dev(0).HandleTable.size(), 1u);
  EXPECT_EQ(Bus().OpenHandles(), 2u);
}

TEST_F(DeviceTableTest, FailedPerThreadOpenIsRetriedWithoutGrowingTheTable) {
  auto board = PlugAndScan(0x8001);
  ASSERT_EQ(OpenDevice(0), 0u);
  // Another program holds the path exclusively for a while: our thread's open fails.
  board->FailOpens(2, 32);
  std::thread worker([] {
    uint8_t data[3];
    uint32_t size = sizeof data;
    EXPECT_EQ(GenericVendorRead(0, 0xA3, 0x8000, 1, &size, data), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GenericVendorRead(0, 0xA3, 0x8000, 1, &size, data), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Dev(0).HandleTable.size(), 1u);
    EXPECT_EQ(GenericVendorRead(0, 0xA3, 0x8000, 1, &size, data), 0u);
    EXPECT_EQ(Dev(0).HandleTable.size(), 2u);
  });
  worker.join();
  EXPECT_TRUE(Dev(0).bGotHandle);  // a failed read through CyUSB does not unbind
}

TEST_F(DeviceTableTest, ClosedSlotGivesWorkersNoNewHandle) {
  PlugAndScan(0x8001);
  ASSERT_EQ(OpenDevice(0), 0u);
  ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
  std::thread worker([] { EXPECT_FALSE(platform::IsValidHandle(GetThreadHandle(0))); });
  worker.join();
  EXPECT_TRUE(Dev(0).HandleTable.empty());
  EXPECT_EQ(Bus().OpenHandles(), 0u);
}

// Which workers a stop takes: those of an earlier binding, and one started while the slot held
// no binding (a close came between its call's open and its start), also while the slot is
// still unbound; never one of the binding the slot holds, except at exit.
TEST_F(DeviceTableTest, AStopTakesTheWorkersOfNoBindingOrAnEarlierOne) {
  PlugAndScan(0x8001);
  const WorkerPin first = WorkerPin::Of(0);
  ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
  const WorkerPin none = WorkerPin::Of(0);
  EXPECT_EQ(none.binding, 0u);
  EXPECT_TRUE(TakenBy(WorkerStop::Stale, none, 0)) << "on the unbound slot";
  EXPECT_TRUE(TakenBy(WorkerStop::Stale, first, 0));
  Scan();
  EXPECT_TRUE(TakenBy(WorkerStop::Stale, none, 0)) << "on the slot bound again";
  EXPECT_TRUE(TakenBy(WorkerStop::Stale, first, 0));
  EXPECT_FALSE(TakenBy(WorkerStop::Stale, WorkerPin::Of(0), 0));
  EXPECT_TRUE(TakenBy(WorkerStop::Exit, WorkerPin::Of(0), 0));
}

TEST_F(DeviceTableTest, HandleLookupKeepsTheLastErrorValue) {
  PlugAndScan(0x8001);
  platform::SetLastErrorValue(1234);
  GetThreadHandle(0);
  EXPECT_EQ(platform::GetLastErrorValue(), 1234u);
}

// ---- boards present when the library loads

// An application started with its boards attached makes a first call other than GetDevices:
// the boards bound when the library loads serve it at once. Each case runs in a process of its
// own (the library loads once per process), whose first exported call is the case's.
struct FirstCall {
  const char* name;
  std::vector<std::pair<uint16_t, Driver>> boards;  // plugged before the library loads
  std::function<uint32_t()> call;
  uint32_t board;    // the board the call is for
  uint8_t request;   // what it must have received
};

[[noreturn]] void MakeFirstCall(const FirstCall& c) {
  std::vector<std::shared_ptr<sim::Board>> boards;
  sim::Bus::Get().SetRecording(true);
  for (auto [pid, driver] : c.boards) boards.push_back(sim::Bus::Get().Plug({.pid = pid, .driver = driver}));
  const uint32_t status = c.call();
  const bool received = !Controls(*boards[c.board], c.request).empty();
  if (status != 0 || !received) std::fprintf(stderr, "status %u, request 0x%02X received: %d\n", status, c.request, received);
  std::exit(status == 0 && received ? 0 : 1);
}

TEST(LoadTime, TheFirstCallFindsTheBoardsPresentAtLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static uint32_t size = 4;
  static uint8_t bytes[4];
  static double readHz = 1e6, writeHz = 0;
  const FirstCall cases[] = {
      {"DIO_Write8", {{0x8001, Driver::CyUSB}}, [] { return DIO_Write8(0, 1, 0x5A); }, 0, 0x10},
      {"DIO_StreamSetClocks, WinUSB in slot 1",
       {{0x8001, Driver::CyUSB}, {0x800C, Driver::WinUSB}},
       [] { return DIO_StreamSetClocks(1, &readHz, &writeHz); }, 1, 0xBD},
      {"CTR_8254Mode", {{0x8020, Driver::WinUSB}}, [] { return CTR_8254Mode(0, 4, 2, 3); }, 0, 0x21},
      {"CustomEEPROMRead", {{0x8002, Driver::CyUSB}}, [] { return CustomEEPROMRead(0, 0, &size, bytes); }, 0, 0xA2},
      {"VORTAQ_ResetChip", {{0x8040, Driver::WinUSB}}, [] { return VORTAQ_ResetChip(OnlyDeviceIndex); }, 0, 0xA0},
      {"CTR_StartMeasuringPulseWidth",
       {{0x8006, Driver::CyUSB}},
       [] {
         const uint32_t started = CTR_StartMeasuringPulseWidth(0);
         Eventually([] { return !Controls(*sim::Bus::Get().Boards()[0], 0x25).empty(); });
         return started | CTR_StopMeasuringPulseWidth(0);
       },
       0, 0x25},
  };
  for (const FirstCall& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(MakeFirstCall(c), ::testing::ExitedWithCode(0), "");
  }
}

// ---- handles shared with transfers in other threads

// Slot 0 bound to a board of the parameter's driver, for the tests of threads sharing it.
class SharedSlotTest : public DeviceTableTest, public ::testing::WithParamInterface<Driver> {
 protected:
  void SetUp() override {
    DeviceTableTest::SetUp();
    board_ = PlugAndScan(0x8001, GetParam());  // digital lines and three counter blocks
  }
  bool CyUsb() const { return GetParam() == Driver::CyUSB; }
  std::shared_ptr<sim::Board> board_;
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, SharedSlotTest, ::testing::Values(Driver::CyUSB, Driver::WinUSB),
                         [](const auto& info) { return info.param == Driver::CyUSB ? "CyUSB" : "WinUSB"; });

// A handle a transfer holds stays open when its slot is closed, and is closed (on WinUSB: the
// interface freed, then its file closed) when that transfer lets go of it, so its value cannot
// be reused by another open under the transfer.
TEST_P(SharedSlotTest, AClosedSlotsHandleIsClosedByItsLastUser) {
  {
    const HandleLease lease = LeaseThreadHandle(0);
    ASSERT_TRUE(platform::IsValidHandle(lease.Get()));
    const std::size_t open = Bus().OpenHandles();
    ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
    EXPECT_FALSE(Dev(0).bGotHandle);
    EXPECT_TRUE(Dev(0).HandleTable.empty());
    EXPECT_EQ(Bus().OpenHandles(), open) << "closed while a transfer held it";
  }
  EXPECT_EQ(Bus().OpenHandles(), 0u);
}

// A transfer waiting in another thread when its slot is closed is cancelled and ends with 995;
// its handle is closed once it has returned, and the slot is left empty, not marked removed.
TEST_P(SharedSlotTest, CloseEndsATransferWaitingInAnotherThread) {
  ASSERT_EQ(OpenDevice(0), 0u);
  auto read = std::async(std::launch::async, [] {
    uint8_t data[4];
    uint32_t moved = 0;
    return QEX_GenericBulkIn(0, 0x86, data, sizeof data, &moved);
  });
  ASSERT_TRUE(Eventually([&] { return board_->WaitingReads() == 1; }));
  EXPECT_EQ(VORTAQ_CloseDevice(0), 0u);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(Dev(0).bDeviceWasHere);
  EXPECT_EQ(Bus().OpenHandles(), 0u);
}

// A read with no data coming took its handle before the slot let go of it, but reaches the board
// only just after the cancel of that release (its thread was held up on the way): it must be
// ended too, not left waiting for ever with its handle open. Each way a slot lets go of its
// handles: a close, a reload of the device links, and the removal after another thread's
// transfer found the board gone.
TEST_P(SharedSlotTest, AReadArrivingJustAfterTheReleasesCancelIsEndedToo) {
  struct Case {
    const char* name;
    std::function<void(sim::Board&)> release;
    bool removed;
  };
  const Case cases[] = {
      {"closed", [](sim::Board&) { EXPECT_EQ(VORTAQ_CloseDevice(0), 0u); }, false},
      {"links reloaded", [](sim::Board&) { EXPECT_EQ(VORTAQ_ReloadDeviceLinks(), 0u); }, false},
      {"board found gone",
       [](sim::Board& board) {
         board.InjectFault({.match = {.request = 0x10}, .error = ERROR_DEVICE_REMOVED});
         EXPECT_EQ(DIO_Write8(0, 0, 0x5A), ERROR_DEVICE_REMOVED);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    auto board = PlugAndScan(0x8001, GetParam());
    ASSERT_EQ(OpenDevice(0), 0u);
    board->DelayArrival({.endpoint = 0x86});
    auto read = std::async(std::launch::async, [] {
      uint8_t data[4];
      uint32_t moved = 0;
      return QEX_GenericBulkIn(0, 0x86, data, sizeof data, &moved);
    });
    ASSERT_TRUE(Eventually([&] { return board->DelayedTransfers() == 1; }));
    c.release(*board);
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read still waits after its slot let go of its handle";
      Bus().Unplug(*board);  // ends it, so that the test can go on
    }
    EXPECT_EQ(read.get(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(Dev(0).bDeviceWasHere, c.removed);
    // The read's handle was closed once it had returned: the board (a WinUSB one needs its
    // exclusive file back) is bound by a scan again.
    ASSERT_TRUE(Eventually([] { return GetDevices() != 0; }));
  }
}

// A transfer whose thread took its handle before the close but begins only after it is not
// made: it fails as a cancelled transfer does. (The close waits its bound for the handle that
// the lease keeps open, then returns all the same.)
TEST_P(SharedSlotTest, ATransferBegunAfterTheCloseIsNotMade) {
  ASSERT_EQ(OpenDevice(0), 0u);
  const HandleLease lease = LeaseThreadHandle(0);
  ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
  bool made = false;
  platform::SetLastErrorValue(0);
  EXPECT_FALSE(lease.Transfer([&] { return made = true; }));
  EXPECT_FALSE(made);
  EXPECT_EQ(platform::GetLastErrorValue(), ERROR_OPERATION_ABORTED);
}

// A transfer that no cancel ends (a driver that ignores them) cannot hang the close: the close
// stops cancelling after a while and returns; the transfer's handle is closed once it ends.
TEST_P(SharedSlotTest, ACloseDoesNotHangOnATransferThatIgnoresItsCancels) {
  ASSERT_EQ(OpenDevice(0), 0u);
  board_->DelayArrival({.endpoint = 0x86}, std::numeric_limits<uint32_t>::max());
  auto read = std::async(std::launch::async, [] {
    uint8_t data[4];
    uint32_t moved = 0;
    return QEX_GenericBulkIn(0, 0x86, data, sizeof data, &moved);
  });
  ASSERT_TRUE(Eventually([&] { return board_->DelayedTransfers() == 1; }));
  auto close = std::async(std::launch::async, [] { return VORTAQ_CloseDevice(0); });
  const bool returned = close.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the close hangs on the transfer";
  Bus().Unplug(*board_);  // ends the transfer
  EXPECT_EQ(close.get(), 0u);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), ERROR_DEVICE_REMOVED);
  EXPECT_FALSE(Dev(0).bDeviceWasHere) << "the transfer of an earlier binding marked the slot removed";
}

// Eight threads make their first transfer on one open slot at the same moment: on CyUSB each
// opens its own handle and the table gets each exactly once; on WinUSB all share one.
TEST_P(SharedSlotTest, EightThreadsMakeTheirFirstTransferAtOnce) {
  ASSERT_EQ(OpenDevice(0), 0u);
  board_->ClearLog();
  std::atomic<int> failed{0};
  Meeting transferred(8), looked(8);
  std::size_t entries = 0, handles = 0;
  RunTogether(8, [&](int i) {
    uint8_t data[3];
    uint32_t size = sizeof data;
    if (GenericVendorRead(0, 0xA3, 0x8000, 1, &size, data) != 0 || size != 3) ++failed;
    // Looked at while every thread still lives: each keeps its handle until it ends.
    if (!transferred.ArriveAndWait()) ++failed;
    if (i == 0) {
      std::lock_guard<std::mutex> lock(Dev(0).hHandleTableMutex);
      entries = Dev(0).HandleTable.size();
      handles = Bus().OpenHandles();
    }
    if (!looked.ArriveAndWait()) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Controls(*board_, 0xA3).size(), 8u);
  EXPECT_EQ(entries, CyUsb() ? 9u : 1u);  // the scanning thread's and one per thread
  EXPECT_EQ(handles, CyUsb() ? 9u : 2u);
}

// Eight threads make the first call on a slot that was bound and not yet opened: the board is
// opened once, no call sees it half open (1349) and every image write carries all four bytes.
TEST_P(SharedSlotTest, EightFirstCallsOnAFreshlyBoundSlotOpenItOnce) {
  std::atomic<int> failed{0};
  RunTogether(8, [&](int i) {
    if (DIO_Write1(0, 8 + i, 1) != 0) ++failed;  // bit i of byte 1
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Controls(*board_, 0x06).size(), 1u) << "the descriptor is read once";
  const auto writes = Controls(*board_, 0x10);
  ASSERT_EQ(writes.size(), 8u);
  for (const sim::LogEntry& w : writes) EXPECT_EQ(w.data.size(), 4u);
  EXPECT_EQ(writes.back().data, (std::vector<uint8_t>{0, 0xFF, 0, 0}));
}

// The application closes and rescans a slot over and over while the pulse-width monitor runs on
// it and other threads call it. Each close ends the monitor and has given the board's handles
// back when it returns, so the rescan right after binds the board again (a WinUSB board's file is
// opened exclusively). No handle is added to a closed slot, a healthy board is never marked
// removed, no call sees the board half open, and nothing is left open at the end.
// ThreadSanitizer checks the fields the threads share.
TEST_P(SharedSlotTest, CloseAndRescanWhileTheMonitorAndOtherThreadsUseTheSlot) {
  ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      while (!stop) {
        uint8_t byte = 0;
        uint16_t count = 0;
        const uint32_t status = t == 0 ? CTR_8254Read(0, 0, 1, &count) : DIO_Read8(0, 1, &byte);
        // Success, the slot empty between close and rescan, or a transfer ended by the close.
        switch (status) {
          case 0: case ERROR_FILE_NOT_FOUND: case ERROR_INVALID_HANDLE: case ERROR_OPERATION_ABORTED:
          case ERROR_DEVICE_REMOVED: break;
          default: ADD_FAILURE() << (t == 0 ? "CTR_8254Read" : "DIO_Read8") << " answered " << status;
        }
      }
    });
  }
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
    EXPECT_EQ(Dev(0).CtrMonitorThread, nullptr) << "the close left the monitor running";
    {
      std::lock_guard<std::mutex> lock(Dev(0).hHandleTableMutex);
      EXPECT_TRUE(Dev(0).HandleTable.empty()) << "a handle was added to the closed slot";
    }
    ASSERT_NE(GetDevices() & 1, 0u) << "the board was not bound again";
    ASSERT_FALSE(Dev(0).bDeviceWasHere) << "the healthy board was marked removed";
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
  }
  stop = true;
  for (std::thread& t : callers) t.join();
  uint8_t byte = 0;
  EXPECT_EQ(DIO_Read8(0, 1, &byte), 0u);
  EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
  EXPECT_EQ(VORTAQ_CloseDevice(0), 0u);
  EXPECT_EQ(Bus().OpenHandles(), 0u);
}

}  // namespace
}  // namespace vortaq::test
