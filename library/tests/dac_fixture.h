// A fixture for the analog-output tests: one board opened in slot 0, its simulated analog
// outputs under the board's lock, what reached its pipe 0x02, and bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dio_fixture.h"
#include "platform/sim/board_dac.h"

namespace vortaq::test {

constexpr uint16_t kStreamBoard = 0x4001;    // standard stream, 8 immediate outputs, no range
constexpr uint16_t kOverDigital = 0x8068;    // one output, played through the digital stream
constexpr uint16_t kCalibrated = 0x8070;     // 16 outputs, range, calibration tables in flash
constexpr uint16_t kPlainOutputs = 0x4003;   // 8 immediate outputs, nothing else
constexpr uint16_t kNoOutputs = 0x8001;

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// Waits for `done` for at most a few seconds, so that a fault fails the test instead of hanging.
template <class Pred>
bool Eventually(Pred done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Open, Reopen and With of the digital boards' fixture serve any board.
class DacTest : public DigitalBoardTest {
 protected:
  template <class F>
  static auto Outputs(sim::Board& board, F&& f) {
    return With<sim::AnalogOutputs>(board, std::forward<F>(f));
  }

  // What the stream engine received on pipe 0x02 since its last reset, and the write sizes.
  static Bytes Received(sim::Board& board) {
    return Outputs(board, [](sim::AnalogOutputs& a) { return a.received; });
  }
  static std::vector<uint32_t> WriteSizes(sim::Board& board) {
    return Outputs(board, [](sim::AnalogOutputs& a) { return a.writeSizes; });
  }

  // The bulk OUT transfers of the log, in order.
  static std::vector<sim::LogEntry> BulkOuts(sim::Board& board) {
    std::vector<sim::LogEntry> out;
    for (const sim::LogEntry& e : board.Log())
      if (e.kind == sim::LogEntry::Kind::BulkOut) out.push_back(e);
    return out;
  }

  // The words as little-endian bytes, as they travel.
  static Bytes AsBytes(const Words& words) {
    Bytes bytes;
    for (uint16_t w : words) {
      bytes.push_back(static_cast<uint8_t>(w));
      bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return bytes;
  }
};

}  // namespace vortaq::test
