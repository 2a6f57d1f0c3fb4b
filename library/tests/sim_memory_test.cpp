// A program over the simulated boards runs as long as it likes in the same memory: immediate
// calls, a long acquisition and many short ones leave the process's heap where it was. The
// boards are plugged as an application's are, by VORTAQ_SIM_BOARDS (set before main, so that
// the bus's first use reads it), and the program calls only the library's exports.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

#include "vortaq.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORTAQ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORTAQ_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VORTAQ_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORTAQ_THREAD_SANITIZER 1
#endif
#endif
#if defined(VORTAQ_ADDRESS_SANITIZER) || defined(VORTAQ_THREAD_SANITIZER)
#define VORTAQ_HEAP_FROM_SANITIZER 1
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizers' run time has it; GCC does not ship the header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace {

constexpr uint64_t kCyUsbSerial = 0x51;
constexpr uint64_t kWinUsbSerial = 0x52;
const bool kListSet = ::setenv("VORTAQ_SIM_BOARDS", "8040:cyusb:51,8040:winusb:52", 1) == 0;

// The bytes the heap holds now; none where this build cannot tell. The sanitizers' allocators
// count their own; glibc's count is the arenas' chunks in use and its mapped ones.
std::optional<int64_t> HeapInUse() {
#ifdef VORTAQ_HEAP_FROM_SANITIZER
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#else
  return std::nullopt;
#endif
}

// What may come and go between two readings beside the rounds' own work.
constexpr int64_t kSlackBytes = 16 * 1024;
std::atomic<uint64_t> g_delivered{0};

void VORTAQ_CALL Count(uint16_t*, uint32_t bufSize, uint32_t flags, uint32_t) {
  if (flags != VORTAQ_CONT_END_CALL) g_delivered += bufSize;
}

struct Board {
  const char* name;
  uint64_t serial;
};
void PrintTo(const Board& b, std::ostream* os) { *os << b.name; }

class SimMemory : public ::testing::TestWithParam<Board> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kListSet);
    if (!HeapInUse()) GTEST_SKIP() << "this build cannot read the heap's size";
    GetDevices();
    slot_ = GetDeviceBySerialNumber(GetParam().serial);
    ASSERT_LT(slot_, uint32_t{VORTAQ_MAX_DEVICES}) << "the board of VORTAQ_SIM_BOARDS is bound to no slot";
  }

  // Runs `round` `warmUp` times, then `rounds` times more, and checks that the heap grew by no
  // more than `allowance` over the later rounds. A round that fails ends the test. Each batch
  // of rounds runs on a thread of its own: the allocator's cache of freed blocks for a thread is
  // given back when the thread ends, so what the rounds freed is not counted as held.
  template <class Round>
  void ExpectFlat(const char* what, int warmUp, int rounds, int64_t allowance, const Round& round) {
    const auto batch = [&](int n) {
      std::thread([&] {
        for (int i = 0; i < n && !HasFatalFailure(); ++i) round();
      }).join();
    };
    batch(warmUp);
    const int64_t before = *HeapInUse();
    batch(rounds);
    if (HasFatalFailure()) return;
    const int64_t grown = *HeapInUse() - before;
    EXPECT_LE(grown, allowance) << what << ": the heap grew by " << grown << " bytes over " << rounds
                                << " rounds (" << grown / rounds << " a round)";
  }

  // Starts an unpaced acquisition, waits until the callback received `bytes` more, and ends it.
  void Acquire(uint32_t bufferBytes, uint64_t bytes) {
    const uint64_t from = g_delivered;
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(slot_, bufferBytes, 4, 0, Count), 0u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_delivered - from < bytes && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    uint32_t ioStatus = 0;
    ASSERT_EQ(ADC_BulkContinuousEnd(slot_, &ioStatus), 0u);
    ASSERT_EQ(ioStatus, 0u);
    ASSERT_GE(g_delivered - from, bytes) << "the acquisition stopped delivering";
  }

  uint32_t slot_ = VORTAQ_MAX_DEVICES;
};

TEST_P(SimMemory, ImmediateCallsKeepNothing) {
  ExpectFlat("immediate calls", 1000, 20000, kSlackBytes, [&] {
    uint8_t bit = 0;
    uint16_t count = 0;
    ASSERT_EQ(DIO_Read1(slot_, 3, &bit), 0u);
    ASSERT_EQ(DIO_Write1(slot_, 5, bit ^ 1), 0u);
    ASSERT_EQ(ADC_GetImmediate(slot_, 0, &count), 0u);
  });
}

// 64 MiB delivered by one acquisition leave nothing behind once it ended.
TEST_P(SimMemory, ALongAcquisitionKeepsNothingOfWhatItDelivered) {
  ExpectFlat("a long acquisition", 1, 1, kSlackBytes, [&] { Acquire(64 * 1024, 64 << 20); });
}

// Each start delivers at least a buffer before its end.
TEST_P(SimMemory, ShortAcquisitionsKeepNothing) {
  constexpr int kCycles = 1000;
  ExpectFlat("start/End cycles", 50, kCycles, kSlackBytes, [&] { Acquire(4096, 4096); });
}

INSTANTIATE_TEST_SUITE_P(Drivers, SimMemory,
                         ::testing::Values(Board{"CyUSB", kCyUsbSerial}, Board{"WinUSB", kWinUsbSerial}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
