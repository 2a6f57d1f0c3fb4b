// A test fixture over the simulated bus: every test starts with no boards, a fresh device table,
// the WinUSB API present and the bus recording (the boards it plugs keep their request logs and
// records), and ends by checking that the library left no handle open.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/device_table.h"
#include "platform/sim/sim.h"
#include "vortaq.h"

namespace vortaq::test {

class SimTest : public ::testing::Test {
 protected:
  // How long a simulated bulk read or stalled transfer waits before it fails with 121.
  static constexpr uint32_t kReadTimeoutMs = 20000;

  void SetUp() override;
  void TearDown() override;

  // Plugs a board (not yet bound: call Scan() or an export that scans).
  std::shared_ptr<sim::Board> Plug(uint16_t pid, sim::Driver driver = sim::Driver::CyUSB,
                                   uint64_t serial = 0);
  // Plugs a board and binds it by a scan; returns the board.
  std::shared_ptr<sim::Board> PlugAndScan(uint16_t pid, sim::Driver driver = sim::Driver::CyUSB,
                                          uint64_t serial = 0);
  static void Scan();
  static sim::Bus& Bus() { return sim::Bus::Get(); }
  static TDeviceData& Dev(uint32_t slot) { return DeviceTable[slot]; }

  // Set by a test that leaves handles open on purpose.
  bool checkHandles_ = true;
};

// A page the process cannot read or write (or, read-only, cannot write), for caller-buffer
// fault tests.
class ProtectedPage {
 public:
  enum Access { None, ReadOnly };
  explicit ProtectedPage(Access access = None);
  ~ProtectedPage();
  ProtectedPage(const ProtectedPage&) = delete;
  ProtectedPage& operator=(const ProtectedPage&) = delete;
  void* get() const { return page_; }

 private:
  void* page_;
};

// Polls `done` until it holds, for at most `limit`: a wait that never ends fails the test
// instead of hanging it.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs body(0) ... body(threads - 1), each on its own thread, released at one moment: each thread
// waits at a gate until all have started (at most a few seconds), so that their first steps
// meet. Returns when all have ended.
void RunTogether(int threads, const std::function<void(int)>& body);

// The control transfers a board received, optionally only those with one request code.
std::vector<sim::LogEntry> Controls(sim::Board& board);
std::vector<sim::LogEntry> Controls(sim::Board& board, uint8_t request);

}  // namespace vortaq::test
