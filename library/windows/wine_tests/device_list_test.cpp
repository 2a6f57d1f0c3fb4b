// The device list through VORTAQ.dll on WinUSB boards: discovery through SetupAPI, the open
// with the device descriptor, the product name, lookups, a board that vanishes and comes back.
#include <cstring>
#include <string>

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

}  // namespace
}  // namespace vortaq::wine
