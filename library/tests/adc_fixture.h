// A fixture for the analog-input tests: one board opened in slot 0, its simulated converter
// under the board's lock, and bounded waits for what the library's threads do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/discovery.h"
#include "platform/sim/board_adc.h"
#include "support/sim_fixture.h"

namespace vortaq::test {

// Products: 16 channels (20-byte block, a range byte per channel); 64 channels (21 bytes,
// four channels a range byte); 160 channels (21 bytes, eight a range byte); immediate inputs
// only; no analog input.
inline constexpr uint16_t kAdc16 = 0x8040;
inline constexpr uint16_t kAdc64 = 0x8045;
inline constexpr uint16_t kAdc160 = 0x805E;
inline constexpr uint16_t kImmediateInputs = 0x8036;
inline constexpr uint16_t kNoAnalogInput = 0x8002;

// The counter-start, scan and kept trigger bits; the external trigger input of the boards.
inline constexpr uint8_t kCounterStart = 0x01;
inline constexpr uint8_t kScanBit = 0x04;

class AnalogInputTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A read the board never answers fails the test after this long instead of hanging it.
    Bus().SetReadTimeoutMs(10000);
  }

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

  template <class F>
  static auto With(sim::Board& board, F&& f) {
    return sim::WithAnalogInput(board, std::forward<F>(f));
  }
  static std::vector<uint8_t> Block(sim::Board& board) {
    return With(board, [](sim::AnalogInput& a) { return a.config; });
  }
  static void SetBlock(sim::Board& board, std::vector<uint8_t> block) {
    With(board, [&](sim::AnalogInput& a) { a.config = std::move(block); });
  }
  // A block of the board's size: channels start .. end, the oversample byte, the trigger byte,
  // every range byte `range`.
  static void SetScan(sim::Board& board, uint8_t start, uint8_t end, uint8_t oversample, uint8_t trigger = 0,
                      uint8_t range = 0) {
    With(board, [&](sim::AnalogInput& a) {
      std::fill(a.config.begin(), a.config.end(), 0);
      std::fill(a.config.begin(), a.config.begin() + 16, range);
      a.config[17] = trigger;
      a.config[18] = static_cast<uint8_t>((start & 0x0F) | (end << 4));
      if (a.config.size() > 20) a.config[20] = static_cast<uint8_t>((start >> 4) | (end & 0xF0));
      a.config[19] = oversample;
    });
  }
  static void SetVolts(sim::Board& board, uint32_t channel, double volts) {
    With(board, [&](sim::AnalogInput& a) { a.volts.at(channel) = volts; });
  }

  // Waits, bounded, until `pred` holds.
  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// A control transfer's setup stage, field by field.
inline void ExpectSetup(const sim::LogEntry& e, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index) {
  EXPECT_EQ(e.setup.requestType, requestType);
  EXPECT_EQ(e.setup.request, request);
  EXPECT_EQ(e.setup.value, value);
  EXPECT_EQ(e.setup.index, index);
}

// The bulk reads that reached a board, in order.
inline std::vector<sim::LogEntry> BulkReads(sim::Board& board) {
  std::vector<sim::LogEntry> reads;
  for (const sim::LogEntry& e : board.Log())
    if (e.kind == sim::LogEntry::Kind::BulkIn) reads.push_back(e);
  return reads;
}

}  // namespace vortaq::test
