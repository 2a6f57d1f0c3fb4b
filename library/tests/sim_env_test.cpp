// VORTAQ_SIM_BOARDS plugs its boards when the bus is first used. This program sets the variable
// before main, so that its first use of the bus (in the test) reads it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/board_guids.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace {

using namespace vortaq;

const bool kListSet = ::setenv("VORTAQ_SIM_BOARDS", "8001:cyusb:42, 8040:winusb, bad, 8613:fx2", 1) == 0;

TEST(SimEnvironment, BoardsOfTheListArePluggedAtFirstUse) {
  ASSERT_TRUE(kListSet);
  const auto boards = sim::Bus::Get().Boards();
  ASSERT_EQ(boards.size(), 3u);
  EXPECT_EQ(boards[0]->Config().pid, 0x8001);
  EXPECT_EQ(boards[0]->Config().serial, 0x42u);
  EXPECT_EQ(boards[1]->Config().driver, sim::Driver::WinUSB);
  EXPECT_EQ(boards[2]->Config().driver, sim::Driver::Loader);

  EXPECT_EQ(platform::EnumInterfacePaths(platform::kCyUsbDeviceGuid), std::vector{boards[0]->Path()});
  EXPECT_EQ(platform::EnumInterfacePaths(platform::kWinUsbDeviceGuid), std::vector{boards[1]->Path()});
  EXPECT_EQ(platform::EnumInterfacePaths(platform::kCyUsbDrvGuid), std::vector{boards[2]->Path()});
}

}  // namespace
