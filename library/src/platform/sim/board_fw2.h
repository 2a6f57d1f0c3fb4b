// The firmware-2 services of a simulated board, which tests preset and inspect through
// board.State<Firmware2State>() while holding board.Mutex(): the stored power-on defaults, the
// global tick, the automap table, the PWM outputs, the input latches and the debounce
// configuration. Only a board whose feature query reports the second feature level has them;
// on any other board their requests stall.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vortaq::sim {

struct Firmware2State {
  // Power-on defaults: the table sub-commands 0x22 and 0x20 write and read. Saving the present
  // state (0x10) stores the output latch, the direction block and the tristate block, one after
  // the other; restoring the factory state (0x11) stores `factoryDefaults`.
  std::vector<uint8_t> defaults;
  std::vector<uint8_t> factoryDefaults;
  uint16_t tickDivisor = 0xFFFF;       // of the 12 MHz tick clock (0x8001 sends 0xFFFF minus it)
  std::vector<uint16_t> automap;       // entries, at most kMaxAutomapEntries
  uint8_t automapTickDivisor = 0;
  uint8_t pwmHeader = 0;
  std::vector<uint8_t> pwm;            // the PWM data bytes of the last 0x71, pairs only
  uint8_t latchDivisor = 0;
  // Three blocks of one byte per digital byte, in the order request 0x14 sends them; the read
  // clears them. Tests preset them (a board without digital bytes has empty blocks).
  std::array<std::vector<uint8_t>, 3> latches;
  std::vector<uint8_t> debounceConfig;  // the bytes of the last 0x51

  static constexpr std::size_t kMaxAutomapEntries = 32;
  static constexpr std::size_t kMaxPWMPairs = 8;
  static constexpr std::size_t kMaxTableBytes = 1024;  // defaults table, debounce configuration
};

// Whether a feature-query reply reports the second feature level.
bool HasFirmware20(const std::vector<uint8_t>& firmwareQuery);

}  // namespace vortaq::sim
