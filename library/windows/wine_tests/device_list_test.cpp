// The device list through VORTAQ.dll on WinUSB boards: discovery through SetupAPI, the open
// with the device descriptor, the product name, lookups, a board that vanishes and comes back, an
// application's thread that ends during an open.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "boards_fixture.h"

namespace vortaq::wine {
namespace {

constexpr uint16_t kAnalog = 0x8040;   // 2 digital bytes, 1 counter chip
constexpr uint16_t kDigital = 0x8001;  // 4 digital bytes, 3 counter chips
constexpr uint16_t kCyUsb = 0x8002;    // 6 digital bytes, no counters; on the CyUSB driver

using DeviceListTest = BoardsTest;

TEST_F(DeviceListTest, BothBoardsAreBoundAndOpenWithTheirProductValues) {
  const uint32_t mask = GetDevices();
  EXPECT_EQ(mask, 0x7u);
  struct Case {
    uint16_t pid;
    uint32_t dioBytes, counters;
  };
  for (const Case& c : {Case{kAnalog, 2, 1}, Case{kDigital, 4, 3}, Case{kCyUsb, 6, 0}}) {
    SCOPED_TRACE(c.pid);
    auto board = BoardOf(c.pid);
    const uint32_t slot = SlotOf(*board);
    uint32_t pid = 0, dio = 0, counters = 0, size = 64;
    char name[64] = {};
    ASSERT_EQ(QueryDeviceInfo(slot, &pid, &size, name, &dio, &counters), 0u);
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(dio, c.dioBytes);
    EXPECT_EQ(counters, c.counters);
    EXPECT_EQ(std::string(name), board->Config().name);
    EXPECT_EQ(size, board->Config().name.size());
  }
}

// Names arrive from the board in UTF-16 and reach the caller in the ANSI code page (1252 here).
TEST_F(DeviceListTest, TheProductNameArrivesInTheAnsiCodePage) {
  auto board = BoardOf(kAnalog);
  sim::BoardConfig config = board->Config();
  config.name = "Sim \u00B5-board \u00E9 \u20AC";  // UTF-8, sent as UTF-16 in the string descriptor
  sim::Bus::Get().Unplug(*board);
  auto renamed = sim::Bus::Get().Plug(config);
  ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
  const uint32_t slot = SlotOf(*renamed);
  char name[32] = {};
  uint32_t size = sizeof name;
  ASSERT_EQ(QueryDeviceInfo(slot, nullptr, &size, name, nullptr, nullptr), 0u);
  EXPECT_EQ(std::string(name), "Sim \xB5-board \xE9 \x80");
  EXPECT_EQ(size, 15u);
}

// A string descriptor holds at most 255 bytes, so a large name room asks for no more: WinUSB
// refuses a control data stage above 4096 bytes.
TEST_F(DeviceListTest, ALargeNameRoomAsksOnlyForWhatADescriptorHolds) {
  for (uint16_t pid : {kAnalog, kCyUsb}) {
    SCOPED_TRACE(pid);
    auto board = BoardOf(pid);
    const uint32_t slot = SlotOf(*board);
    std::vector<char> name(4096, 'x');
    uint32_t size = 2048;
    ASSERT_EQ(QueryDeviceInfo(slot, nullptr, &size, name.data(), nullptr, nullptr), 0u);
    EXPECT_EQ(std::string(name.data()), board->Config().name);
    auto reads = Controls(*board, 0x06);
    ASSERT_FALSE(reads.empty());
    for (const sim::LogEntry& e : reads) EXPECT_LE(e.setup.length, 255);
  }
}

TEST_F(DeviceListTest, LookupsBySerialNumber) {
  const uint32_t analog = SlotOf(*BoardOf(kAnalog));
  const uint32_t cyusb = SlotOf(*BoardOf(kCyUsb));
  EXPECT_EQ(GetDeviceBySerialNumber(0x1A2B), analog);
  EXPECT_EQ(GetDeviceBySerialNumber(0x3C4D), cyusb);
  EXPECT_EQ(GetDeviceBySerialNumber(0x5E6F), 0xFFFFFFFFu);
  uint64_t serial = 0;
  EXPECT_EQ(GetDeviceSerialNumber(cyusb, &serial), 0u);
  EXPECT_EQ(serial, 0x3C4Du);
}

// A board unplugged is marked removed by its next write; the removed slot is forgotten and the
// board, plugged again, is bound anew.
TEST_F(DeviceListTest, ABoardThatVanishesAndComesBack) {
  for (uint16_t pid : {kDigital, kCyUsb}) {
    SCOPED_TRACE(pid);
    SetUp();
    auto board = BoardOf(pid);
    const uint32_t slot = SlotOf(*board);
    const sim::BoardConfig config = board->Config();
    sim::Bus::Get().Unplug(*board);
    ASSERT_TRUE(sim::standin::ServeBoards());
    uint8_t byte = 0;
    EXPECT_EQ(DIO_Write8(slot, 0, 0x5A), VORTAQ_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(QueryDeviceInfo(slot, nullptr, nullptr, nullptr, nullptr, nullptr), VORTAQ_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(GetDevices() & (1u << slot), 0u);

    auto again = sim::Bus::Get().Plug(config);
    ASSERT_TRUE(sim::standin::ServeBoards());
    EXPECT_EQ(ClearDevices(), 0u);
    const uint32_t mask = GetDevices();
    const uint32_t rebound = SlotOf(*again);
    EXPECT_NE(mask & (1u << rebound), 0u);
    EXPECT_EQ(DIO_Read8(rebound, 0, &byte), 0u);
  }
}

// An application's thread that made a transfer on a CyUSB board ends while a WinUSB board's
// interface is being made for its slot's first open (the scan that binds the board again). The
// thread's end runs under the system's loader lock, which the open needs before it ends (the
// stand-in's driver runs each request on a thread of its own, as a driver may): the end waits for
// nothing the open holds, and completes while the open is held. The open then binds the board.
TEST_F(DeviceListTest, AThreadEndsWhileAWinUsbInterfaceIsMade) {
  struct Transfer {
    uint32_t slot;
    uint32_t status = ~0u;
  } transfer{SlotOf(*BoardOf(kCyUsb))};
  const uint32_t slot = SlotOf(*BoardOf(kAnalog));
  ASSERT_EQ(VORTAQ_CloseDevice(slot), 0u);
  sim::standin::HoldNextInitialize();
  uint32_t status = ~0u, pid = 0;
  CallInThread open([&] { status = QueryDeviceInfo(slot, &pid, nullptr, nullptr, nullptr, nullptr); });
  EXPECT_TRUE(Eventually(sim::standin::InitializeHeld));
  const HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* context) -> DWORD {
        auto& t = *static_cast<Transfer*>(context);
        uint8_t byte = 0;
        t.status = DIO_Read8(t.slot, 0, &byte);
        return 0;
      },
      &transfer, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  const DWORD ended = ::WaitForSingleObject(thread, 10000);
  const bool stillHeld = sim::standin::InitializeHeld();
  sim::standin::ReleaseHeldInitialize();
  open.Wait();
  EXPECT_EQ(ended, WAIT_OBJECT_0) << "the thread's end waited for the open";
  EXPECT_TRUE(stillHeld);
  EXPECT_EQ(::WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
  ::CloseHandle(thread);
  EXPECT_EQ(transfer.status, 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(pid, kAnalog);
}

TEST_F(DeviceListTest, PipesOfAWinUsbBoard) {
  uint32_t pipes[4] = {1, 2, 3, 4};
  uint32_t count = 4;
  EXPECT_EQ(GetPipes(SlotOf(*BoardOf(kCyUsb)), &count, pipes), VORTAQ_ERROR_NOT_SUPPORTED);
  ASSERT_EQ(GetPipes(SlotOf(*BoardOf(kAnalog)), &count, pipes), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(pipes[0], 0x202u);  // bulk (2) << 8 | endpoint
  EXPECT_EQ(pipes[1], 0x282u);
  EXPECT_EQ(pipes[2], 0x286u);
  EXPECT_EQ(pipes[3], 4u);
}

}  // namespace
}  // namespace vortaq::wine
