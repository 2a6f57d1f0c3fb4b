// The library loaded and unloaded over and over, as a plug-in host or a script through a
// foreign-function interface does. Nothing the loads take from the process may stay behind (its
// thread keys, of which a process has 1,024, its heap), every cycle must return, and each unload
// must really unload the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vortaq.h"

namespace {

// The bytes the process has taken from its heap and not given back: ThreadSanitizer's count, or
// the C library's. Not counted under AddressSanitizer, whose __cxa_atexit adds an exit handler of
// its own to the process for each one a load registers, which stays after the unload (its leak
// check at the end of the process finds what an unload left behind instead).
#if defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // sanitizer/allocator_interface.h
std::optional<std::size_t> HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#elif defined(__SANITIZE_ADDRESS__)
std::optional<std::size_t> HeapInUse() { return std::nullopt; }
#else
std::optional<std::size_t> HeapInUse() { return mallinfo2().uordblks; }
#endif

// What the heap may grow by over the counted loads: far less than what they would leave behind if
// each unload kept the device table (about 1 KB a load) or the simulated bus (about 190 KB).
constexpr std::size_t kHeapSlack = 64 * 1024;

// The keys a program can still create: made until none is left, then given back.
int FreeThreadKeys() {
  std::vector<pthread_key_t> keys;
  for (pthread_key_t key; keys.size() < 4096 && pthread_key_create(&key, nullptr) == 0;) keys.push_back(key);
  for (pthread_key_t key : keys) pthread_key_delete(key);
  return static_cast<int>(keys.size());
}

std::atomic<uint32_t> buffers[2];

void VORTAQ_CALL CountBuffers(uint16_t*, uint32_t size, uint32_t flags, uint32_t context) {
  if (size != 0 && (flags & VORTAQ_CONT_END_CALL) == 0) buffers[context & 1].fetch_add(1);
}

template <class F>
F Find(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

// Whether the library is still loaded in the process (a look that leaves it as it was).
bool StillLoaded() {
  void* library = dlopen(VORTAQ_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
}

// Runs `work` on a thread of its own, so that work that hangs fails the test instead of holding
// it up for good. The thread is joined: what it kept of the heap for its own reuse goes back as
// it ends, and the heap can be counted afterwards. Empty when all went as it should, else what
// did not.
std::string RunBounded(const std::function<std::string()>& work, std::chrono::seconds limit) {
  std::promise<std::string> done;
  auto result = done.get_future();
  std::thread thread([&] { done.set_value(work()); });
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "a load, a call, a thread's end or an unload did not return\n");
    std::_Exit(1);
  }
  thread.join();
  return result.get();
}

// One load: both boards stream until each has delivered a buffer, then End; then the unload.
// Empty when all went as it should, else what did not.
std::string OneCycle() {
  void* library = dlopen(VORTAQ_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::string("dlopen: ") + dlerror();
  auto start = Find<decltype(&ADC_BulkContinuousCallbackStart)>(library, "ADC_BulkContinuousCallbackStart");
  auto end = Find<decltype(&ADC_BulkContinuousEnd)>(library, "ADC_BulkContinuousEnd");
  auto getDevices = Find<decltype(&GetDevices)>(library, "GetDevices");
  std::string problem;
  if (start == nullptr || end == nullptr || getDevices == nullptr) problem = "an export is missing";
  if (problem.empty() && getDevices() != 3u) problem = "the two boards are not bound";
  for (uint32_t slot = 0; problem.empty() && slot < 2; ++slot) {
    buffers[slot] = 0;
    if (start(slot, 4096, 4, slot, CountBuffers) != 0) problem = "a start failed";
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (problem.empty() && (buffers[0] == 0 || buffers[1] == 0)) {
    if (std::chrono::steady_clock::now() > until) problem = "no buffer delivered";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (uint32_t slot = 0; end != nullptr && slot < 2; ++slot) {
    uint32_t ioStatus = 0;
    if (end(slot, &ioStatus) != 0 && problem.empty()) problem = "an End failed";
  }
  dlclose(library);
  if (problem.empty() && StillLoaded()) problem = "the library stayed loaded";
  return problem;
}

// Each load starts and ends an acquisition on a CyUSB and on a WinUSB board, then is unloaded.
// The heap is counted once the first loads have made what the process keeps for good (the
// loader's and the run time's own records): the later loads must leave it as they found it, so
// that a device table or a simulated bus left behind by each unload shows.
TEST(LoadCycles, ThreeHundredLoadsGiveBackWhatTheyTook) {
  setenv("VORTAQ_SIM_BOARDS", "8040:cyusb,8040:winusb", 1);
  const int keysBefore = FreeThreadKeys();
  auto cycles = [](int from, int to) {
    return [from, to] {
      for (int cycle = from; cycle < to; ++cycle)
        if (std::string p = OneCycle(); !p.empty()) return "cycle " + std::to_string(cycle) + ": " + p;
      return std::string();
    };
  };
  ASSERT_EQ(RunBounded(cycles(0, 20), std::chrono::seconds(60)), "");
  const std::optional<std::size_t> heapBefore = HeapInUse();
  EXPECT_EQ(RunBounded(cycles(20, 300), std::chrono::seconds(240)), "");
  if (heapBefore) {
    EXPECT_LT(*HeapInUse(), *heapBefore + kHeapSlack) << "before: " << *heapBefore;
  }
  EXPECT_EQ(FreeThreadKeys(), keysBefore);
}

using Clock = std::chrono::steady_clock;

void SpinUntil(Clock::time_point at) {
  while (Clock::now() < at) {
  }
}

// The application threads of one load, each ending at its own offset from the unload.
struct EndingThreads {
  decltype(&DIO_ReadAll) readAll;
  std::atomic<int> called{0}, failed{0};
  std::atomic<Clock::rep> unloadAt{0};  // 0 until the loading thread has chosen it
  struct Thread {
    pthread_t id;
    EndingThreads* all;
    std::chrono::microseconds offset;
  };
  std::vector<Thread> threads;

  // One call on the board, then the thread waits for the moment of the unload and returns at
  // its offset from it.
  static void* Body(void* argument) {
    const Thread& me = *static_cast<Thread*>(argument);
    EndingThreads& all = *me.all;
    uint8_t lines[64];
    if (all.readAll(0, lines) != 0) all.failed.fetch_add(1);
    all.called.fetch_add(1);
    all.unloadAt.wait(0);
    SpinUntil(Clock::time_point(Clock::duration(all.unloadAt.load())) + me.offset);
    return nullptr;
  }
};

// One load in which application threads each make one call on a CyUSB board (so the library
// watches their end, to give back the handle the call opened for them) and then return, each at
// its own offset from the moment the loading thread unloads the library: before it, while the
// unload runs or after it. `unloadTook` receives how long the unload took.
std::string EndingThreadsCycle(const std::vector<std::chrono::microseconds>& offsets,
                               std::chrono::microseconds& unloadTook) {
  void* library = dlopen(VORTAQ_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::string("dlopen: ") + dlerror();
  auto getDevices = Find<decltype(&GetDevices)>(library, "GetDevices");
  EndingThreads ending;
  ending.readAll = Find<decltype(&DIO_ReadAll)>(library, "DIO_ReadAll");
  std::string problem;
  if (getDevices == nullptr || ending.readAll == nullptr) problem = "an export is missing";
  else if (getDevices() != 1u) problem = "the board is not bound";
  // Small stacks: ThreadSanitizer's work at a thread's end grows with the thread's stack.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  ending.threads.reserve(offsets.size());
  for (std::size_t i = 0; problem.empty() && i < offsets.size(); ++i) {
    ending.threads.push_back({{}, &ending, offsets[i]});
    if (pthread_create(&ending.threads.back().id, &attributes, EndingThreads::Body, &ending.threads.back()) != 0) {
      ending.threads.pop_back();
      problem = "a thread could not be made";
    }
  }
  pthread_attr_destroy(&attributes);
  const int made = static_cast<int>(ending.threads.size());
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (ending.called.load() < made && Clock::now() < until) std::this_thread::yield();
  if (problem.empty() && ending.called.load() < made) problem = "a call did not return";
  // Far enough ahead for the threads to be awake to end before it too.
  const Clock::time_point unloadAt = Clock::now() + std::chrono::microseconds(200);
  ending.unloadAt.store(unloadAt.time_since_epoch().count());
  ending.unloadAt.notify_all();
  SpinUntil(unloadAt);
  dlclose(library);
  unloadTook = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - unloadAt);
  for (const EndingThreads::Thread& thread : ending.threads) pthread_join(thread.id, nullptr);
  if (problem.empty() && ending.failed.load() != 0) problem = "a call failed";
  if (problem.empty() && StillLoaded()) problem = "the library stayed loaded after its threads were gone";
  return problem;
}

// Application threads that end while the library is unloaded: no crash, no hang, no data race,
// and the library really goes. Each thread ends at a random offset from the start of the unload,
// from a quarter of the unload's length before it to its end (the length the cycle before
// measured: about 0.1 ms, several times more under ThreadSanitizer). Cycles for a few seconds.
class ThreadsEndingAtTheUnload : public ::testing::TestWithParam<int> {};

TEST_P(ThreadsEndingAtTheUnload, NeitherCrashNorHangAndTheLibraryGoes) {
  setenv("VORTAQ_SIM_BOARDS", "8040:cyusb", 1);
  const int threads = GetParam();
  EXPECT_EQ(RunBounded(
                [threads] {
                  std::minstd_rand random(threads);
                  std::vector<std::chrono::microseconds> offsets(threads);
                  std::chrono::microseconds unloadTook(300);
                  const auto until = Clock::now() + std::chrono::seconds(4);
                  for (int cycle = 0; cycle < 2000 && Clock::now() < until; ++cycle) {
                    const int took = std::clamp(static_cast<int>(unloadTook.count()), 50, 5000);
                    std::uniform_int_distribution<int> micros(-took / 4, took);
                    for (auto& offset : offsets) offset = std::chrono::microseconds(micros(random));
                    if (std::string p = EndingThreadsCycle(offsets, unloadTook); !p.empty())
                      return "cycle " + std::to_string(cycle) + ": " + p;
                  }
                  return std::string();
                },
                std::chrono::seconds(60)),
            "");
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadsEndingAtTheUnload, ::testing::Values(1, 4, 32));

}  // namespace
