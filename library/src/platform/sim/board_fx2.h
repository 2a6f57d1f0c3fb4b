// The FX2 controller of every simulated board: 64 KiB of RAM written (and read) by request 0xA0
// at the address in wValue, and the CPUCS register at 0xE600, whose bit 0 holds the processor
// in reset. A board plugged as Driver::Loader waits for its firmware with the processor held;
// every other board runs its firmware. Tests read the state through board.State<Fx2Controller>().
#pragma once

#include <cstdint>
#include <vector>

namespace vortaq::sim {

struct Fx2Controller {
  static constexpr uint16_t kCpucs = 0xE600;

  // One write of request 0xA0 as the controller saw it: a CPUCS write holding or releasing the
  // processor, or a load of `length` bytes at `address`.
  struct Step {
    enum Kind { Hold, Run, Load };
    Kind kind = Load;
    uint16_t address = 0;
    uint32_t length = 0;
    bool operator==(const Step&) const = default;
  };

  std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000, 0);
  bool cpuHeld = false;
  bool ramWrittenWhileRunning = false;  // a load arrived while the processor ran
  std::vector<Step> steps;              // every 0xA0 write, in order (a board that records)
};

}  // namespace vortaq::sim
