/*
 * Puts the simulated bus and the library's device table into a known state around each test, and
 * gives tests the helpers to plug boards, wait and run threads. Plugging only adds a board to the
 * bus; a scan then binds it to a slot. The bus and the table are shared by the whole process, so
 * both are reset before and after a test.
 */
#include "support/sim_fixture.h"

#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/discovery.h"
#include "core/entry.h"
#include "core/transport.h"

namespace vortaq::test {

void SimTest::SetUp() {
  EnsureLoaded();  // the load-time scan runs once per process, before any board is plugged
  Bus().Reset();
  Bus().SetWinUsbAvailable(true);
  Bus().SetDoubleByteCodePage(false);
  // The tests check what reached the boards they plug.
  Bus().SetRecording(true);
  // The simulated boards wait for data like real ones; here a reply that never comes fails the
  // test instead of hanging it.
  Bus().SetReadTimeoutMs(kReadTimeoutMs);
  vortaq::testing::ResetDeviceTable();
  // Must follow SetWinUsbAvailable(true): a test that took the API away leaves WinUsbLoaded false
  // until this load runs again.
  LoadWinUSB();
  ASSERT_EQ(Bus().OpenHandles(), 0u) << "an earlier test leaked handles";
}

void SimTest::TearDown() {
  // Comes before the count, so that handles still held by bound slots are not reported as leaks.
  vortaq::testing::ResetDeviceTable();
  if (checkHandles_) {
    EXPECT_EQ(Bus().OpenHandles(), 0u) << "handles left open after closing every slot";
  }
  Bus().Reset();
}

std::shared_ptr<sim::Board> SimTest::Plug(uint16_t pid, sim::Driver driver, uint64_t serial) {
  sim::BoardConfig config;
  config.pid = pid;
  config.driver = driver;
  config.serial = serial;
  return Bus().Plug(config);
}

std::shared_ptr<sim::Board> SimTest::PlugAndScan(uint16_t pid, sim::Driver driver, uint64_t serial) {
  auto board = Plug(pid, driver, serial);
  Scan();
  return board;
}

void SimTest::Scan() { ScanDevices(); }

ProtectedPage::ProtectedPage(Access access)
    : page_(mmap(nullptr, 4096, access == ReadOnly ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0)) {}
ProtectedPage::~ProtectedPage() { munmap(page_, 4096); }

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checked only after `done` has failed, so even a zero limit tests the condition once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void RunTogether(int threads, const std::function<void(int)>& body) {
  std::mutex mutex;
  std::condition_variable gate;
  int waiting = 0;
  std::vector<std::thread> started;
  for (int i = 0; i < threads; ++i) {
    // `i` is copied because the loop changes it; the rest can be references, since the joins below
    // keep these locals alive.
    started.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        gate.notify_all();
        // With 3 threads, two wait here and the third makes the count 3, wakes them and passes at
        // once.
        gate.wait_for(lock, std::chrono::seconds(5), [&] { return waiting == threads; });
      }
      // Runs outside the lock; under it the bodies would go one after another.
      body(i);
    });
  }
  for (std::thread& t : started) t.join();
}

std::vector<sim::LogEntry> Controls(sim::Board& board) { return board.ControlLog(); }

std::vector<sim::LogEntry> Controls(sim::Board& board, uint8_t request) {
  std::vector<sim::LogEntry> out;
  for (const sim::LogEntry& e : board.ControlLog())
    if (e.setup.request == request) out.push_back(e);
  return out;
}

}  // namespace vortaq::test
