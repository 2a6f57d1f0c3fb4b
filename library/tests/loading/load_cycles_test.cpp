// The library loaded and unloaded over and over, as a plug-in host or a script through a
// foreign-function interface does: each load starts and ends an acquisition on a CyUSB and on a
// WinUSB board, then is unloaded. Nothing the loads take from the process may stay behind (its
// thread keys, of which a process has 1,024), and every cycle must return.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vortaq.h"

namespace {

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
  if (problem.empty() && dlopen(VORTAQ_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD) != nullptr)
    problem = "the library stayed loaded";
  return problem;
}

TEST(LoadCycles, ThreeHundredLoadsGiveBackWhatTheyTook) {
  setenv("VORTAQ_SIM_BOARDS", "8040:cyusb,8040:winusb", 1);
  const int keysBefore = FreeThreadKeys();
  // Run apart, so that a cycle that hangs fails the test instead of holding it up for good.
  std::promise<std::string> done;
  auto result = done.get_future();
  std::thread([&done] {
    std::string problem;
    for (int cycle = 0; problem.empty() && cycle < 300; ++cycle)
      if (std::string p = OneCycle(); !p.empty()) problem = "cycle " + std::to_string(cycle) + ": " + p;
    done.set_value(problem);
  }).detach();
  if (result.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
    std::fprintf(stderr, "a load, start, End or unload did not return\n");
    std::_Exit(1);
  }
  EXPECT_EQ(result.get(), "");
  EXPECT_EQ(FreeThreadKeys(), keysBefore);
}

}  // namespace
