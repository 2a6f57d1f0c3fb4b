// The analog outputs of a simulated board: immediate values, the output range, the channel
// calibration clear, and the analog-output stream engine of the boards that have one. Tests
// drive and inspect the state through board.State<AnalogOutputs>() while holding board.Mutex().
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vortaq::sim {

// The analog-output features a board's product ID gives it, as the library's product table says.
struct AnalogOutputFeatures {
  uint32_t channels = 0;            // immediate outputs
  bool stream = false;              // the block-queued stream (requests 0xB0-0xB2, pipe 0x02)
  bool overDigitalStream = false;   // output through the digital stream; range read and write
  bool boardRange = false;          // range request 0xB7
  bool channelCal = false;          // calibration clear 0xF0
};
AnalogOutputFeatures AnalogOutputFeaturesOf(uint16_t pid);

struct AnalogOutputs {
  AnalogOutputFeatures features;

  // ---- immediate outputs (request 0xB3: one channel in wValue/wIndex, or 17-byte groups)
  std::vector<uint16_t> values;      // per channel, the last value written
  std::vector<uint16_t> calCleared;  // channels whose calibration 0xF0 cleared, in order
                                     // (a board that records)
  uint16_t range = 0;                // wValue of the last range write
  std::array<uint8_t, 2> rangeReply{};  // what a range read answers (DAC-over-digital board)

  // ---- the stream engine
  uint32_t resets = 0;               // 0xB0 with wValue 0x80: the stream starts afresh
  uint32_t setups = 0;               // 0xB1
  uint16_t divisor = 0;              // wIndex of the last 0xB2: 12 MHz / divisor
  bool interlock = false;            // 0xB0 with wValue 0x20 (on) or 0 (off)
  bool started = false;              // 0xB0 with wValue 1: the board plays
  std::optional<std::size_t> startedAt;  // bytes received when the output started
  // Pipe 0x02 since the last reset, in order: what waits for the start, and on a board that
  // records also what the output played.
  std::vector<uint8_t> received;
  std::vector<uint32_t> writeSizes;  // bytes of each pipe 0x02 write since the last reset
                                     // (a board that records)

  // Set by tests. Until the output starts the board keeps what it receives: a write that would
  // hold more than `capacity` bytes (0: no limit) is refused with 121, as a board whose buffer
  // is full lets the host's transfer time out. Once started it plays what arrives.
  std::size_t capacity = 0;
  // Each pipe 0x02 write takes this long: a slow board.
  std::chrono::microseconds writeDelay{0};
};

// Stream words as the board plays them: bits 0-11 the value, bit 13 the last channel of a
// point, bit 14 the last word of a frame, bit 15 the last word of the stream.
struct DACPlayback {
  std::vector<std::vector<uint16_t>> channels;  // the values per channel, in order
  std::size_t points = 0;        // points completed (words with bit 13)
  std::size_t frames = 0;        // words with bit 14
  std::size_t endMarks = 0;      // words with bit 15
  bool endsWithEndMark = false;  // the last word carries bit 15
};
DACPlayback PlayDACStream(std::span<const uint8_t> bytes);

}  // namespace vortaq::sim
