// The library's start-up (loading WinUSB.dll and the first scan, run by the first exported call)
// fails half-way once: that call answers 1359, and the next call runs the start-up again and
// finds the boards, instead of blocking on what the failed one left behind. The first call of
// the process must be this test's, so it has a program of its own.
#include <windows.h>

#include <functional>

#include "boards_fixture.h"

namespace vortaq::wine {
namespace {

// Runs `call` on a thread of its own; false when it has not returned within `ms`. A call that
// never returns ends the process with a message: the test cannot go on from there.
bool ReturnsWithin(DWORD ms, const std::function<void()>& call) {
  auto body = [](void* f) -> DWORD {
    (*static_cast<const std::function<void()>*>(f))();
    return 0;
  };
  HANDLE thread = ::CreateThread(nullptr, 0, body, const_cast<std::function<void()>*>(&call), 0, nullptr);
  if (thread == nullptr) return false;
  const bool returned = ::WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
  if (!returned) {
    std::fprintf(stderr, "the call did not return within %lu ms: stopping\n", ms);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), 1);
  }
  ::CloseHandle(thread);
  return returned;
}

TEST(StartUp, AStartUpThatThrowsAnswers1359AndTheNextCallStartsAgain) {
  sim::standin::ThrowFromNextInitialize();
  uint32_t pid = 0;
  EXPECT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr), VORTAQ_ERROR_INTERNAL_ERROR);

  uint32_t status = ~0u;
  ASSERT_TRUE(ReturnsWithin(30000, [&] { status = QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr); }));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(pid, 0x8001u);
  EXPECT_EQ(GetDevices(), 0x1u);
}

}  // namespace
}  // namespace vortaq::wine
