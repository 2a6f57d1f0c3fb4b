// What the library's calls cost through the simulated bus, each as a ratio to the cost of one
// guarded copy of one byte of an application's memory (the least any export with an output
// pays), both measured in the same run, so that the figures hold on a slow or a fast machine.
//
//   vortaq_bench           a full run
//   vortaq_bench --short   a quick run (fewer and shorter rounds), as CI makes it
//
// Each figure is the median of several rounds; nothing here decides pass or fail: a figure with a
// target is marked "met" or "missed". A family adds its calls to Cases(). The continuous-
// acquisition figures follow (continuous.cpp); a lost, duplicated or reordered sample there
// fails the run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "continuous.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "vortaq.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  int rounds;
  int callsPerRound;
};

struct Case {
  std::string name;
  double target;               // the most the ratio should be; 0: none
  std::function<uint32_t()> call;  // one call; a non-zero status ends the run with a message
};

// Nanoseconds per call of `call`: the median over the rounds.
double NanosecondsPerCall(const Run& run, const std::function<uint32_t()>& call, const char* name) {
  std::vector<double> rounds;
  for (int r = 0; r < run.rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < run.callsPerRound; ++i) {
      if (const uint32_t status = call(); status != 0) {
        std::fprintf(stderr, "%s answered %u\n", name, status);
        std::exit(2);
      }
    }
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    rounds.push_back(took.count() / run.callsPerRound);
  }
  std::nth_element(rounds.begin(), rounds.begin() + rounds.size() / 2, rounds.end());
  return rounds[rounds.size() / 2];
}

// The boards the cases use, bound in this order to slots 0, 1, ... (a scan binds the CyUSB boards
// before the WinUSB ones) and opened: a digital, an analog-input and an analog-output board on
// each driver.
struct PluggedBoard {
  uint16_t pid;
  vortaq::sim::Driver driver;
};
constexpr PluggedBoard kBoards[] = {
    {0x8001, vortaq::sim::Driver::CyUSB}, {0x8040, vortaq::sim::Driver::CyUSB},
    {0x4003, vortaq::sim::Driver::CyUSB}, {0x8001, vortaq::sim::Driver::WinUSB},
    {0x8040, vortaq::sim::Driver::WinUSB}, {0x4003, vortaq::sim::Driver::WinUSB},
};
enum Slot : uint32_t { kDigitalCy, kAnalogInCy, kAnalogOutCy, kDigitalWin, kAnalogInWin, kAnalogOutWin };

void PlugBoards() {
  for (const PluggedBoard& board : kBoards) vortaq::sim::Bus::Get().Plug({.pid = board.pid, .driver = board.driver});
  bool asPlugged = GetDevices() == (1u << std::size(kBoards)) - 1;
  for (uint32_t slot = 0; asPlugged && slot < std::size(kBoards); ++slot) {
    uint32_t pid = 0;
    uint32_t nameSize = 0;
    asPlugged = QueryDeviceInfo(slot, &pid, &nameSize, nullptr, nullptr, nullptr) == 0 && pid == kBoards[slot].pid;
  }
  if (!asPlugged) {
    std::fprintf(stderr, "the simulated boards did not open in their slots\n");
    std::exit(2);
  }
}

std::vector<Case> Cases() {
  static uint8_t byte = 0;
  static uint16_t count = 0;
  static uint16_t word = 0;
  static const uint16_t channelAndValue[2] = {3, 0x0800};
  return {
      {"DIO_Read8, CyUSB", 3, [] { return DIO_Read8(kDigitalCy, 1, &byte); }},
      {"DIO_Read8, WinUSB", 3, [] { return DIO_Read8(kDigitalWin, 1, &byte); }},
      {"DIO_Write8, CyUSB", 3, [] { return DIO_Write8(kDigitalCy, 1, 0x5A); }},
      {"DIO_Write8, WinUSB", 3, [] { return DIO_Write8(kDigitalWin, 1, 0x5A); }},
      {"CTR_8254Read, CyUSB", 3, [] { return CTR_8254Read(kDigitalCy, 0, 1, &count); }},
      {"ADC_GetImmediate, CyUSB", 3, [] { return ADC_GetImmediate(kAnalogInCy, 0, &word); }},
      {"ADC_GetImmediate, WinUSB", 3, [] { return ADC_GetImmediate(kAnalogInWin, 0, &word); }},
      {"DACDirect, CyUSB", 3, [] { return DACDirect(kAnalogOutCy, 3, 0x0800); }},
      {"DACDirect, WinUSB", 3, [] { return DACDirect(kAnalogOutWin, 3, 0x0800); }},
      {"DACMultiDirect (1), CyUSB", 3, [] { return DACMultiDirect(kAnalogOutCy, channelAndValue, 1); }},
      {"DACMultiDirect (1), WinUSB", 3, [] { return DACMultiDirect(kAnalogOutWin, channelAndValue, 1); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--short") == 0;
  const Run run = quick ? Run{5, 2000} : Run{9, 20000};
  PlugBoards();

  uint8_t callerByte = 0;
  const uint8_t value = 0x5A;
  const double unit = NanosecondsPerCall(
      run, [&] { return vortaq::platform::CopyToCaller(&callerByte, &value, 1) ? 0u : 1u; }, "guarded copy");
  std::printf("one guarded copy of one byte: %.0f ns (the unit below)\n\n", unit);
  std::printf("%-28s %10s %8s %16s\n", "call", "ns", "ratio", "target, at most");
  for (const Case& c : Cases()) {
    const double ns = NanosecondsPerCall(run, c.call, c.name.c_str());
    const double ratio = ns / unit;
    if (c.target > 0)
      std::printf("%-28s %10.0f %8.2f %16.1f  %s\n", c.name.c_str(), ns, ratio, c.target,
                  ratio <= c.target ? "met" : "missed");
    else
      std::printf("%-28s %10.0f %8.2f\n", c.name.c_str(), ns, ratio);
  }
  return vortaq::bench::RunContinuousFigures(quick) ? 0 : 1;
}
