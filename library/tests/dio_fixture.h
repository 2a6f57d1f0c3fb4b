// A fixture for the digital families' tests: one board opened in slot 0, and its simulated
// digital state under the board's lock.
#pragma once

#include <memory>
#include <mutex>

#include "core/discovery.h"
#include "platform/sim/board_dio.h"
#include "support/sim_fixture.h"

namespace vortaq::test {

class DigitalBoardTest : public SimTest {
 protected:
  // Plugs, binds and opens a board in slot 0 and forgets the open's requests.
  std::shared_ptr<sim::Board> Open(uint16_t pid, sim::Driver driver = sim::Driver::CyUSB) {
    auto board = PlugAndScan(pid, driver);
    EXPECT_EQ(OpenDevice(0), 0u);
    board->ClearLog();
    return board;
  }

  // Starts a case of a table on a fresh bus and device table.
  std::shared_ptr<sim::Board> Reopen(uint16_t pid, sim::Driver driver = sim::Driver::CyUSB) {
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    return Open(pid, driver);
  }

  template <class State, class F>
  static auto With(sim::Board& board, F&& f) {
    std::lock_guard<std::mutex> lock(board.Mutex());
    return f(board.State<State>());
  }
};

}  // namespace vortaq::test
