// The analog-input converter of a simulated board, for tests to drive and inspect.
//
// A bulk-converter board (products 0x8040-0x805F and 0x8140-0x815F) keeps its configuration
// block (request 0xD2 reads it, 0xBE writes it), is armed for a number of samples (0xBC with
// the command word 5) and converts them when a start comes: the software start 0xBF, a rising
// edge of counter 2 of block 0 when the trigger byte selects the counter (bit 0), or a test
// (ReleaseStart, or `startOnArm`). One start converts the whole armed count, scan after scan:
// the channels start .. end of the block, each oversample + 1 times, little-endian counts on
// pipe 0x86. The 0xD4 switch of the fast scans is kept.
//
// A conversion takes the channel's voltage (or, in a calibration mode, the ground or reference
// source) through its range code and the converter's gain and offset to a count, unless the
// channel's script has a count waiting; the first conversion after the multiplexer moves to
// another channel still shows the previous conversion's count, as a real multiplexer settles.
// A loaded calibration table then corrects the count. The tables are uploaded on pipe 0x02 and
// committed by 0xBB into the table that the calibration-mode byte selects; 0xBA tells whether
// the table RAM is there; the EEPROM holds the reference source's count at 0x1DF2.
//
// Boards without the bulk converter but with immediate inputs (0x8036, 0x8037, 0x8060, even
// 0x8070-0x807E) answer 0xBF IN with one count per input on the 0-5 V range.
//
// Partial, failing and held bulk reads come from the bus's faults (Fault::Short, Fail, Stall
// on endpoint 0x86) or from `maxBytesPerRead`.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sim/sim.h"

namespace vortaq::sim {

// What a product's analog input is.
struct AnalogInputProduct {
  bool bulk = false;         // the bulk converter with its configuration block
  uint32_t configBytes = 0;  // 20 (16 channels) or 21
  uint32_t channels = 0;     // input channels, multiplexer channels included; or immediate inputs
  uint8_t rangeShift = 0;    // channel >> rangeShift is the channel's range byte
};
AnalogInputProduct AnalogInputProductOf(uint16_t pid);

struct AnalogInput {
  AnalogInputProduct product;

  // ---- the converter's settings and inputs
  std::vector<uint8_t> config;                // the configuration block (all 0 at power-on)
  std::vector<double> volts;                  // per input channel: the voltage at it
  std::vector<std::deque<uint16_t>> script;   // per input channel: raw counts its next
                                              // conversions give before `volts` is used again
  double referenceVolts = 9.9;                // the calibration reference source
  // The converter's own error: a raw count is the ideal count x gain + offset (then rounded
  // and clamped), for the inputs and the calibration sources alike.
  double gain = 1.0;
  double offsetCounts = 0.0;

  // ---- calibration memory (board_adc_cal.cpp)
  bool tableRam = true;  // the presence query 0xBA answers 0xBB (else 0x00)
  // Calibration tables in the board's RAM, one for the unipolar ([0]) and one for the bipolar
  // ([1]) ranges: the corrected count of every raw count. Empty: counts go out uncorrected.
  // The first commit into a table starts it as the identity.
  std::array<std::vector<uint16_t>, 2> calibration;
  std::vector<uint8_t> staged;  // the last pipe 0x02 transfer (at most 2048 bytes) until committed
  struct TableCommit {
    uint8_t table = 0;      // index into `calibration`: the calibration-mode byte's bit 2
    uint16_t address = 0;   // wValue: first word
    uint16_t count = 0;     // wIndex: words the host committed
    uint32_t written = 0;   // words that were staged and went into the table
  };
  std::vector<TableCommit> commits;  // every commit (0xBB), in order

  // ---- run state
  uint32_t armed = 0;            // samples the last arming asked for, until a start converts them
  bool startOnArm = false;       // a start source that is already active: arming starts at once
  uint32_t maxBytesPerRead = 0;  // 0: a bulk read takes what waits; else at most this many bytes
  std::deque<uint8_t> fifo;      // converted samples waiting for pipe 0x86
  uint16_t lastCount = 0;        // the previous conversion's count (the multiplexer's settling)
  uint32_t muxChannel = 0;       // the channel the multiplexer was last at
  uint8_t fastScanSwitch = 0;    // the byte of the last 0xD4

  // ---- what reached the converter
  uint32_t starts = 0;                    // runs started, by any source
  std::vector<uint16_t> softwareStarts;   // wIndex of every software start (0xBF OUT)
};

// The count that `volts` converts to on range code `code` (bits 0-2), halves to even, clamped
// to 0 .. 65535: the inverse of the library's counts-to-volts rule.
uint16_t CountsForVolts(double volts, uint8_t code);

// The count of the reference source on the 0-10 V range, as the board's maker stores it in
// the EEPROM at 0x1DF2 (and the simulated boards do at power-on from `referenceVolts`).
uint16_t ReferenceCountFor(double referenceVolts);

// Runs `fn(AnalogInput&)` with the board's lock held, so that a test can set inputs or inspect
// the converter while the library uses it. `fn` must not call the board's own methods.
template <class Fn>
decltype(auto) WithAnalogInput(Board& board, Fn&& fn) {
  AnalogInput& adc = board.State<AnalogInput>();
  std::lock_guard<std::mutex> lock(board.Mutex());
  return std::forward<Fn>(fn)(adc);
}

// A start from outside (a trigger input): converts what the board is armed for. False, and
// nothing converted, when it is not armed.
bool ReleaseStart(Board& board);

}  // namespace vortaq::sim
