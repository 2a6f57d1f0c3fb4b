// Binding boards to slots, opening a slot with the product table, and the firmware-2 gate.
#include <cstdlib>
#include <new>

#include "core/device_table.h"
#include "core/discovery.h"
#include "core/transport.h"
#include "support/sim_fixture.h"

// Allocation failures on demand: when set, the calling thread's n-th allocation from now on
// throws std::bad_alloc (0: none does).
namespace {
thread_local unsigned tl_allocationsBeforeFailure = 0;

// Backs the replaced operators below. With the counter at 3, two allocations succeed and the third
// throws; the counter is then 0, so the failure happens once and the unwinding code can allocate
// again. A request for zero bytes still gets one, because operator new must return a non-null
// pointer.
void* Allocate(std::size_t size) {
  if (tl_allocationsBeforeFailure > 0 && --tl_allocationsBeforeFailure == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These replace the global operators for the whole test program, so allocations inside the library
// are counted too. Memory comes from malloc, so each form of delete has to release it with free.
// The over-aligned forms are not replaced and take no part in the count.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vortaq::test {
namespace {

using sim::Driver;
using sim::Fault;

using DiscoveryTest = SimTest;

// The WinUSB board is plugged in first and still ends up in slot 2, behind both CyUSB boards.
// Opening that slot then shows that its product ID can be read through the other driver as well.
TEST_F(DiscoveryTest, BoardsPresentTakeSlotsInOrderCyUsbFirst) {
  auto winusb = Plug(0x8040, Driver::WinUSB);
  auto first = Plug(0x8001);
  auto second = Plug(0x8002);
  Scan();
  EXPECT_EQ(Dev(0).DevPath, first->Path());
  EXPECT_EQ(Dev(1).DevPath, second->Path());
  EXPECT_TRUE(Dev(0).bCyUSB && Dev(1).bCyUSB);
  EXPECT_TRUE(Dev(2).bGotHandle);
  EXPECT_FALSE(Dev(2).bCyUSB);
  EXPECT_NE(Dev(2).hWinUSBFile, nullptr);
  EXPECT_FALSE(Dev(3).bGotHandle);
  ASSERT_EQ(OpenDevice(2), 0u);
  EXPECT_EQ(Dev(2).PID, 0x8040u);
}

TEST_F(DiscoveryTest, RescansBindNothingTwice) {
  Plug(0x8001);
  Plug(0x8002, Driver::WinUSB);
  Scan();
  // A scan may open a board just to look at it. Comparing the number of open handles shows that
  // the later scans closed whatever they opened for boards already bound.
  const auto handles = Bus().OpenHandles();
  Scan();
  Scan();
  EXPECT_FALSE(Dev(2).bGotHandle);
  EXPECT_EQ(Bus().OpenHandles(), handles);
}

TEST_F(DiscoveryTest, RemovedSlotIsNotReusedUntilCleared) {
  auto gone = PlugAndScan(0x8001);
  PlugAndScan(0x8002);
  ASSERT_EQ(OpenDevice(0), 0u);
  Bus().Unplug(*gone);
  // The board is gone, but the slot learns of it from a request that fails. Without this call the
  // test would not have a slot marked as removed when the next board arrives.
  ASSERT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 0, nullptr), ERROR_DEVICE_REMOVED);
  PlugAndScan(0x8003);
  EXPECT_TRUE(Dev(2).bGotHandle) << "a removed slot is not free";
  EXPECT_FALSE(Dev(0).bGotHandle);
  // Closing is what makes the slot free again, so the board plugged in next goes to slot 0 and not
  // to slot 3.
  ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);  // clears the removed mark
  PlugAndScan(0x8004);
  EXPECT_TRUE(Dev(0).bGotHandle);
  ASSERT_EQ(OpenDevice(0), 0u);
  EXPECT_EQ(Dev(0).PID, 0x8004u);
}

// Each CyUSB board holds one handle, so a full table means exactly kMaxDevices handles. The two
// further boards, one per driver, find no slot, and the count must not rise for either.
TEST_F(DiscoveryTest, FullTableBindsNothingMoreAndLeaksNoHandle) {
  for (uint32_t i = 0; i < kMaxDevices; ++i) Plug(0x8001);
  Scan();
  EXPECT_EQ(Bus().OpenHandles(), kMaxDevices);
  Plug(0x8002);
  Plug(0x8003, Driver::WinUSB);
  Scan();
  EXPECT_EQ(Bus().OpenHandles(), kMaxDevices);
  for (const TDeviceData& dev : DeviceTable) EXPECT_TRUE(dev.bGotHandle && dev.bCyUSB);
}

// A scan that runs out of memory, at each of its allocations in turn: the board is either bound
// (with only its own handles open) or not bound with nothing left open, so the next scan binds
// it; a WinUSB board's exclusive file is never left open by a failed bind.
TEST_F(DiscoveryTest, AScanOutOfMemoryLeavesNoHandleOpen) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    const std::size_t bound = driver == Driver::CyUSB ? 1 : 2;  // the file, and the WinUSB interface
    Bus().Reset();
    Plug(0x8001, driver);
    bool completed = false;
    // Each round moves the failing allocation one further, until a scan gets through without an
    // exception. The limit of 1000 ends the loop if that never happens, and the check on completed
    // then reports it.
    for (unsigned failing = 1; !completed && failing < 1000; ++failing) {
      SCOPED_TRACE(failing);
      // Every round has to begin with no slot bound and no handle open, or the count below would
      // include what the previous round left.
      vortaq::testing::ResetDeviceTable();
      tl_allocationsBeforeFailure = failing;
      try {
        Scan();
        completed = true;
      } catch (const std::bad_alloc&) {
      }
      // A scan that made fewer allocations than the limit leaves the counter armed, and the
      // assertions that follow allocate memory themselves.
      tl_allocationsBeforeFailure = 0;
      ASSERT_EQ(Bus().OpenHandles(), Dev(0).bGotHandle ? bound : 0u);
      // The exception can come after the board was bound, so a missing slot is what calls for
      // another scan, not the exception.
      if (!Dev(0).bGotHandle) Scan();
      ASSERT_TRUE(Dev(0).bGotHandle) << "the next scan did not bind the board";
      EXPECT_EQ(Bus().OpenHandles(), bound);
      EXPECT_FALSE(Dev(1).bGotHandle);
    }
    EXPECT_TRUE(completed);
  }
}

// A WinUSB board needs its file exclusively, so a handle held elsewhere keeps the scan from
// opening it. The scan must pass over the board without keeping a trace, since the next one has to
// bind it once the other handle is closed.
TEST_F(DiscoveryTest, BoundWinUsbBoardHeldOpenByAnotherProgramIsSkipped) {
  auto board = Plug(0x8002, Driver::WinUSB);
  const platform::Handle other = platform::OpenDevicePath(board->Path(), platform::ShareMode::ReadWrite);
  ASSERT_TRUE(platform::IsValidHandle(other));
  Scan();
  EXPECT_FALSE(Dev(0).bGotHandle);
  platform::CloseHandle(other);
  Scan();
  EXPECT_TRUE(Dev(0).bGotHandle);
}

TEST_F(DiscoveryTest, CyUsbBoardReturnsAfterWinUsbTookItsOldSlot) {
  auto cy = PlugAndScan(0x8001);
  ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
  Bus().Unplug(*cy);
  PlugAndScan(0x8002, Driver::WinUSB);  // slot 0, DevPath still names the CyUSB board
  // Checks the starting point the test depends on: slot 0 is bound to a WinUSB board but still
  // carries the path of the departed CyUSB board. A scan that compared paths alone would take the
  // returning board for one already bound and leave it out.
  ASSERT_EQ(Dev(0).DevPath, cy->Path());
  sim::BoardConfig again;
  again.pid = 0x8001;
  again.path = cy->Path();
  Bus().Plug(again);
  Scan();
  EXPECT_TRUE(Dev(1).bGotHandle);
  EXPECT_TRUE(Dev(1).bCyUSB);
}

TEST_F(DiscoveryTest, ShortDescriptorAnswers30AndIsReadAgain) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    auto board = PlugAndScan(0x8001, driver);
    // Request 06 is the standard USB request for a descriptor. The shortened reply must fail the
    // open without giving up the binding, so that a second open can simply try again.
    board->InjectFault({.match = {.request = 0x06}, .action = Fault::Action::Short, .amount = 1});
    EXPECT_EQ(OpenDevice(0), ERROR_READ_FAULT);
    EXPECT_TRUE(Dev(0).bGotHandle);
    EXPECT_FALSE(Dev(0).bOpen);
    // All ones stands for a product ID not yet known; a partial descriptor must not leave a
    // half-read number here.
    EXPECT_EQ(Dev(0).PID, 0xFFFFFFFFu);
    EXPECT_EQ(OpenDevice(0), 0u);
    EXPECT_EQ(Dev(0).PID, 0x8001u);
    EXPECT_EQ(OpenDevice(0), 0u);
    // Three opens make two reads: the short one and the good one. The third open finds the slot
    // open and sends nothing.
    EXPECT_EQ(Controls(*board, 0x06).size(), 2u) << "an open slot is not read again";
  }
}

TEST_F(DiscoveryTest, DescriptorReadFailures) {
  auto cy = PlugAndScan(0x8001);
  cy->InjectFault({.match = {.request = 0x06}, .action = Fault::Action::Fail, .error = 6});
  // The two drivers differ here: the CyUSB slot passes the error 6 through and keeps its handle,
  // while the unplugged WinUSB board in slot 1 answers ERROR_DEVICE_REMOVED and marks the slot.
  EXPECT_EQ(OpenDevice(0), 6u);  // CyUSB: untranslated, still bound
  EXPECT_TRUE(Dev(0).bGotHandle);
  auto win = PlugAndScan(0x8002, Driver::WinUSB);
  Bus().Unplug(*win);
  EXPECT_EQ(OpenDevice(1), ERROR_DEVICE_REMOVED);
  EXPECT_TRUE(Dev(1).bDeviceWasHere);
}

// The image outlives a close, so a reopened board does not lose the outputs it was last given.
// When a board with more digital bytes takes the slot, the old bytes stay and the new ones start
// as 0: four bytes become 1, 2, 3, 4, 0, 0.
TEST_F(DiscoveryTest, ReopenKeepsOrGrowsTheOutputImage) {
  auto board = PlugAndScan(0x8001);
  ASSERT_EQ(OpenDevice(0), 0u);
  Dev(0).LastDIOData = {1, 2, 3, 4};
  ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
  Scan();
  ASSERT_EQ(OpenDevice(0), 0u);
  EXPECT_EQ(Dev(0).LastDIOData, (std::vector<uint8_t>{1, 2, 3, 4}));
  ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
  Bus().Unplug(*board);
  PlugAndScan(0x8002);  // six digital bytes
  ASSERT_EQ(OpenDevice(0), 0u);
  EXPECT_EQ(Dev(0).LastDIOData, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));
}

// An unknown product ID is no error: the open succeeds, but all digital sizes stay 0 and the image
// is empty.
TEST_F(DiscoveryTest, UnlistedProductOpensWithNothing) {
  PlugAndScan(0x1234);
  EXPECT_EQ(OpenDevice(0), 0u);
  EXPECT_EQ(Dev(0).DIOBytes, 0u);
  EXPECT_EQ(Dev(0).DIOConfigBits, 0u);
  EXPECT_TRUE(Dev(0).LastDIOData.empty());
  EXPECT_FALSE(Dev(0).bGetName);
}

// One product of every row of the product table, and the rows that compute a field.
TEST(ProductTable, Rows) {
  struct Row {
    uint32_t pid;
    uint32_t dioBytes, configBits, tristates, counters;
    double rootClock;
    uint32_t immDACs, immADCs, adcMux, configBytes;
    uint8_t rangeShift;
    int32_t flashSectors;
    // flags: S stream, P SPI, F FIFO, C custom clocks, D debounce, G gate, B ADC bulk,
    // R DAC board range, L DAC channel cal, Q DAC stream, X DAC through digital stream
    const char* flags;
  };
  const Row rows[] = {
      {0x4001, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, "Q"},
      {0x4002, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, "Q"},
      {0x4003, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, ""},
      {0x8001, 4, 4, 1, 3, 3e6, 0, 0, 0, 0, 0, 0, "CD"},
      {0x8002, 6, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {0x8003, 12, 12, 1, 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {0x8004, 4, 32, 1, 0, 0, 0, 0, 0, 0, 0, 0, "C"},
      {0x8005, 3, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, "D"},
      {0x8006, 3, 4, 1, 2, 1e7, 0, 0, 0, 0, 0, 0, "CD"},
      {0x8009, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "SPF"},
      {0x800E, 4, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0, "SPF"},
      {0x8016, 4, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {0x801F, 4, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {0x8020, 0, 0, 0, 5, 1e7, 0, 0, 0, 0, 0, 0, "G"},
      {0x8031, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {0x8032, 3, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {0x8037, 2, 2, 1, 0, 0, 0, 2, 0, 0, 0, 0, ""},
      {0x803D, 9, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {0x8042, 2, 2, 1, 1, 1e7, 0, 0, 16, 20, 0, 0, "BF"},
      {0x8141, 2, 2, 1, 1, 1e7, 2, 0, 16, 20, 0, 0, "BFR"},
      {0x8047, 2, 2, 1, 1, 1e7, 0, 0, 64, 21, 2, 0, "BF"},
      {0x8149, 2, 2, 1, 1, 1e7, 2, 0, 64, 21, 2, 0, "BFR"},
      {0x804A, 2, 2, 1, 1, 1e7, 0, 0, 32, 21, 3, 0, "BF"},
      {0x804E, 2, 2, 1, 1, 1e7, 0, 0, 32, 21, 3, 0, "BF"},
      {0x804F, 2, 2, 1, 1, 1e7, 0, 0, 64, 21, 3, 0, "BF"},
      {0x8057, 2, 2, 1, 1, 1e7, 0, 0, 96, 21, 3, 0, "BF"},
      {0x805D, 2, 2, 1, 1, 1e7, 0, 0, 128, 21, 3, 0, "BF"},
      {0x805F, 2, 2, 1, 1, 1e7, 0, 0, 160, 21, 3, 0, "BF"},
      {0x814A, 2, 2, 1, 1, 1e7, 2, 0, 32, 21, 3, 0, "BFR"},
      {0x815E, 2, 2, 1, 1, 1e7, 2, 0, 160, 21, 3, 0, "BFR"},
      {0x8060, 2, 2, 1, 0, 0, 16, 2, 0, 0, 0, 32, "RL"},
      {0x8072, 2, 2, 1, 0, 0, 12, 2, 0, 0, 0, 32, "RL"},
      {0x8075, 2, 2, 1, 0, 0, 8, 0, 0, 0, 0, 32, "RL"},
      {0x8077, 2, 2, 1, 0, 0, 4, 0, 0, 0, 0, 32, "RL"},
      {0x8068, 2, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, "SFX"},
  };
  for (const Row& r : rows) {
    TDeviceData dev;
    ApplyProductTable(dev, r.pid);
    const std::string f = r.flags;
    // A letter missing from the flags is checked as well, because has then gives false and the
    // field must be false; a feature switched on by mistake fails its row.
    auto has = [&](char c) { return f.find(c) != std::string::npos; };
    SCOPED_TRACE(::testing::Message() << std::hex << "pid 0x" << r.pid);
    EXPECT_TRUE(dev.bGetName);
    EXPECT_EQ(dev.DIOBytes, r.dioBytes);
    EXPECT_EQ(dev.DIOConfigBits, r.configBits);
    EXPECT_EQ(dev.Tristates, r.tristates);
    EXPECT_EQ(dev.Counters, r.counters);
    EXPECT_EQ(dev.RootClock, r.rootClock);
    EXPECT_EQ(dev.ImmDACs, r.immDACs);
    EXPECT_EQ(dev.ImmADCs, r.immADCs);
    EXPECT_EQ(dev.ADCMUXChannels, r.adcMux);
    // The number of multiplexed inputs varies from 16 to 160 between the rows, but the channel
    // count is 16 wherever there are any.
    EXPECT_EQ(dev.ADCChannels, r.adcMux ? 16u : 0u);
    EXPECT_EQ(dev.ConfigBytes, r.configBytes);
    EXPECT_EQ(dev.RangeShift, r.rangeShift);
    EXPECT_EQ(dev.FlashSectors, r.flashSectors);
    // Analog output through the digital stream implies the stream itself, so either letter asks
    // for this field.
    EXPECT_EQ(dev.bDIOStream, has('S') || has('X'));
    EXPECT_EQ(dev.bDIOSPI, has('P'));
    EXPECT_EQ(dev.bClearFIFO, has('F'));
    EXPECT_EQ(dev.bSetCustomClocks, has('C'));
    EXPECT_EQ(dev.bDIODebounce, has('D'));
    EXPECT_EQ(dev.bGateSelectable, has('G'));
    EXPECT_EQ(dev.bADCBulk, has('B'));
    EXPECT_EQ(dev.bDACBoardRange, has('R'));
    EXPECT_EQ(dev.bDACChannelCal, has('L'));
    EXPECT_EQ(dev.bDACStream, has('Q'));
    EXPECT_EQ(dev.bDACDIOStream, has('X'));
    EXPECT_EQ(dev.WDGBytes, (r.pid >= 0x8010 && r.pid <= 0x801F) ? 2u : 0u);
    EXPECT_EQ(dev.StreamingBlockSize, 0x7C00u);
    EXPECT_EQ(dev.DACsUsed, (r.pid == 0x4001 || r.pid == 0x4002) ? 5 : 0);
  }
  // These IDs lie just outside or between the listed ranges, where a range bound that is off by
  // one would show. An ID without a row must leave the name flag and the feature counts at their
  // defaults.
  for (uint32_t gap : {0x4000u, 0x8000u, 0x8007u, 0x800Bu, 0x8013u, 0x8017u, 0x801Bu, 0x8021u,
                       0x8034u, 0x803Bu, 0x803Fu, 0x8061u, 0x8069u, 0x8080u, 0x8140u - 1, 0x8160u}) {
    TDeviceData dev;
    ApplyProductTable(dev, gap);
    EXPECT_FALSE(dev.bGetName) << std::hex << gap;
    EXPECT_EQ(dev.DIOBytes + dev.Counters + dev.ImmDACs + dev.ImmADCs, 0u) << std::hex << gap;
  }
}

TEST(ProductTable, AnalogInputGroupsFollowTheFormula) {
  // The integer division puts five consecutive IDs in one group: 804A to 804E give (0 + 1) * 32 =
  // 32, 804F gives 64, and 805F gives (21 / 5 + 1) * 32 = 160. The mirror bit 0x100 turns 804A
  // into 814A and must not change the result.
  for (uint32_t pid = 0x804A; pid <= 0x805F; ++pid) {
    for (uint32_t mirror : {0u, 0x100u}) {
      TDeviceData dev;
      ApplyProductTable(dev, pid | mirror);
      EXPECT_EQ(dev.ADCMUXChannels, ((pid - 0x804A) / 5 + 1) * 32) << std::hex << (pid | mirror);
    }
  }
}

class FirmwareGateTest : public SimTest {};

TEST_F(FirmwareGateTest, Replies) {
  struct Case {
    std::vector<uint8_t> reply;
    Status status;
  };
  // The first byte passes at 3 and 10 but not at 2 or FF; the third passes at 2 and FF but not at
  // 0, whatever the first one is. A reply of two bytes counts as unsupported and not as a read
  // error.
  const Case cases[] = {
      {{3, 0, 2}, 0},  {{3, 9, 0xFF}, 0}, {{0x10, 0, 2}, 0}, {{2, 0, 2}, ERROR_NOT_SUPPORTED},
      {{0xFF, 0, 2}, ERROR_NOT_SUPPORTED}, {{5, 0, 0}, ERROR_NOT_SUPPORTED}, {{3, 0}, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    sim::BoardConfig config;
    config.firmwareQuery = c.reply;
    Bus().Plug(config);
    Scan();
    EXPECT_EQ(RequireFirmware20(0), c.status) << ::testing::PrintToString(c.reply);
    EXPECT_EQ(Dev(0).bFirmware20, c.status == 0);
  }
}

// The first query fails, the second passes and the third call is answered from the remembered
// result, so the board sees two requests. Remembering the failure would lock out a board after one
// bad transfer.
TEST_F(FirmwareGateTest, PassIsRememberedAndFailureIsAskedAgain) {
  auto board = PlugAndScan(0x8001);
  board->InjectFault({.match = {.request = 0xA3}, .action = Fault::Action::Fail, .error = 31});
  EXPECT_EQ(RequireFirmware20(0), ERROR_GEN_FAILURE);
  EXPECT_EQ(RequireFirmware20(0), 0u);
  EXPECT_EQ(RequireFirmware20(0), 0u);
  EXPECT_EQ(Controls(*board, 0xA3).size(), 2u);
}

// Both boards use slot 0 in turn. If the remembered pass survived the close and the new binding,
// the second board would be let through without being asked, although its first byte is 2.
TEST_F(FirmwareGateTest, PassBelongsToTheBoardNotTheSlot) {
  auto newer = PlugAndScan(0x8001);
  ASSERT_EQ(RequireFirmware20(0), 0u);
  ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
  Bus().Unplug(*newer);
  sim::BoardConfig older;
  older.firmwareQuery = {2, 0, 0};
  Bus().Plug(older);
  Scan();
  EXPECT_EQ(RequireFirmware20(0), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace vortaq::test
