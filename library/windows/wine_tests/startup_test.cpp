// The library's start-up (loading WinUSB.dll and the first scan, run by the first exported call)
// fails half-way once, with the board's file open: that call answers 1359, and the next call
// runs the start-up again and binds the board, instead of blocking on what the failed one left
// behind or finding the board still held by the file it opened. The first call of the process
// must be this test's, so it has a program of its own.
#include "boards_fixture.h"

namespace vortaq::wine {
namespace {

TEST(StartUp, AStartUpThatThrowsAnswers1359AndTheNextCallStartsAgain) {
  sim::standin::ThrowFromNextInitialize();
  uint32_t pid = 0;
  EXPECT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr), VORTAQ_ERROR_INTERNAL_ERROR);

  uint32_t status = ~0u;
  CallInThread([&] { status = QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr); }).Wait();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(pid, 0x8001u);
  EXPECT_EQ(GetDevices(), 0x1u);
}

}  // namespace
}  // namespace vortaq::wine
