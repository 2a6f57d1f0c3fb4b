// The analog-input converter of the simulated boards: the configuration block, arming, the
// start sources, the conversions onto pipe 0x86 and the immediate inputs (see board_adc.h).
//
// The converter's state lives in the board's AnalogInput; the requests, the counter edge and
// ReleaseStart reach it through Arm and StartRun, with the board's lock held. The families
// that follow plug in there: continuous acquisition as further 0xBC command words, the
// calibration upload by filling `calibration`.
#include "platform/sim/board_adc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "platform/sim/board_counters.h"
#include "platform/sim/internal.h"

namespace vortaq::sim {

namespace {

using Span = std::span<const uint8_t>;

constexpr uint8_t kAcquire = 0xBC;
constexpr uint8_t kConfigWrite = 0xBE;
constexpr uint8_t kImmediate = 0xBF;  // OUT: software start; IN: immediate inputs
constexpr uint8_t kClockedStart = 0xC5;
constexpr uint8_t kConfigRead = 0xD2;
constexpr uint8_t kFastScanSwitch = 0xD4;
constexpr uint16_t kFastScanSwitchValue = 0x1E;
constexpr uint8_t kCounterMode = 0x21;
constexpr uint8_t kCounterModeLoad = 0x23;
constexpr uint8_t kDataPipe = 0x86;

// 0xBC command words (4 bytes, little-endian).
constexpr uint32_t kArmCommand = 0x00000005;  // arm for wValue << 16 | wIndex samples

// Block bytes the converter reads.
constexpr std::size_t kCalModeByte = 16;
constexpr std::size_t kTriggerByte = 17;
constexpr std::size_t kLimitsByte = 18;
constexpr std::size_t kOversampleByte = 19;
constexpr std::size_t kLimitsHighByte = 20;
constexpr uint8_t kCounterStartBit = 0x01;

// The immediate inputs convert on the 0-5 V range.
constexpr uint8_t kImmediateRange = 2;

// Vendor requests to the device: 0x40 OUT, 0xC0 IN.
bool IsVendor(const Setup& setup) { return (setup.requestType & 0x7F) == 0x40; }

AnalogInput& Converter(Board& board) { return board.State<AnalogInput>(); }

uint8_t RangeCodeOf(const AnalogInput& adc, uint32_t channel) {
  const std::size_t group = channel >> adc.product.rangeShift;
  return group < adc.config.size() ? adc.config[group] & 7 : 0;
}

std::optional<uint16_t> Scripted(AnalogInput& adc, uint32_t channel) {
  if (channel >= adc.script.size() || adc.script[channel].empty()) return std::nullopt;
  const uint16_t count = adc.script[channel].front();
  adc.script[channel].pop_front();
  return count;
}

// The level at a channel: its input, or a calibration source when the block selects one
// (calibration-mode bit 0; bit 1 the reference instead of ground).
double LevelOf(const AnalogInput& adc, uint32_t channel) {
  const uint8_t calMode = adc.config.size() > kCalModeByte ? adc.config[kCalModeByte] : 0;
  if ((calMode & 1) != 0) return (calMode & 2) != 0 ? adc.referenceVolts : 0.0;
  return channel < adc.volts.size() ? adc.volts[channel] : 0.0;
}

// The ideal count of `volts` on range code `code`, before rounding.
double ExactCount(double volts, uint8_t code) {
  double x = volts;
  if ((code & 4) == 0) x /= 5;
  if ((code & 2) == 0) x /= 2;
  if ((code & 1) != 0) x = (x + 1) / 2;
  return x * 65536;
}

uint16_t ToCount(double exact) { return static_cast<uint16_t>(std::clamp(std::nearbyint(exact), 0.0, 65535.0)); }

// One conversion of a bulk-converter channel, on the channel's range. The first conversion
// after the multiplexer moved to the channel still sees the level of the channel it came from,
// as a real multiplexer settles (unless a count is scripted).
uint16_t Convert(AnalogInput& adc, uint32_t channel) {
  const uint32_t settlingFrom = std::exchange(adc.muxChannel, channel);
  std::optional<uint16_t> raw = Scripted(adc, channel);
  const uint8_t code = RangeCodeOf(adc, channel);
  if (!raw) raw = ToCount(ExactCount(LevelOf(adc, settlingFrom), code) * adc.gain + adc.offsetCounts);
  const std::vector<uint16_t>& table = adc.calibration[code & 1];
  return table.empty() ? *raw : table[*raw];
}

void PutCount(std::deque<uint8_t>& fifo, uint16_t count) {
  fifo.push_back(static_cast<uint8_t>(count));
  fifo.push_back(static_cast<uint8_t>(count >> 8));
}

// Converts up to `samples` samples of the started run into the FIFO.
void ConvertAhead(AnalogInput& adc, uint64_t samples) {
  AnalogInput::Run& run = adc.run;
  for (; samples > 0 && run.left > 0; --samples, --run.left, ++run.next) {
    const uint32_t channel = (run.first + run.next / run.perChannel % run.channels) & 0xFF;
    PutCount(adc.fifo, Convert(adc, channel));
  }
}

// Converts the armed samples into the FIFO: the block's channels start .. end (8-bit channel
// numbers, wrapping past 255), oversample + 1 conversions each, scan after scan; the samples
// beyond the first million as pipe 0x86 is read.
bool StartRun(Board& board, AnalogInput& adc) {
  if (adc.armed == 0) return false;
  constexpr uint32_t kConvertedAtStart = 1u << 20;
  const uint32_t samples = std::exchange(adc.armed, 0u);
  ++adc.starts;
  const std::vector<uint8_t>& c = adc.config;
  uint32_t first = c[kLimitsByte] & 0x0F;
  uint32_t last = c[kLimitsByte] >> 4;
  if (c.size() > kLimitsHighByte) {
    first += (c[kLimitsHighByte] & 0x0F) * 16u;
    last += (c[kLimitsHighByte] >> 4) * 16u;
  }
  adc.run = {first, ((last - first) & 0xFF) + 1, c[kOversampleByte] + 1u, 0, samples};
  ConvertAhead(adc, kConvertedAtStart);
  board.impl().wake.notify_all();  // reads waiting on pipe 0x86
  return true;
}

void Arm(Board& board, AnalogInput& adc, uint32_t samples) {
  adc.armed = samples;
  adc.fifo.clear();  // a new run: what an earlier one left is dropped
  adc.run.left = 0;
  if (adc.startOnArm) StartRun(board, adc);
}

// ---- requests of the bulk converter

Reply ConfigRead(Board& board, const Setup& setup, Span) {
  const AnalogInput& adc = Converter(board);
  if (!IsVendor(setup) || !setup.In() || setup.value != 0 || setup.index != 0 || setup.length != adc.config.size())
    return Reply::Stall();
  return Reply::Data(adc.config);
}

Reply ConfigWrite(Board& board, const Setup& setup, Span out) {
  AnalogInput& adc = Converter(board);
  if (!IsVendor(setup) || setup.In() || setup.value != 0 || setup.index != 0 || out.size() != adc.config.size())
    return Reply::Stall();
  adc.config.assign(out.begin(), out.end());
  return Reply::Ok();
}

Reply Acquire(Board& board, const Setup& setup, Span out) {
  if (IsVendor(setup) && setup.In()) return StreamBytesLeft(board, setup);
  if (!IsVendor(setup) || out.size() != 4) return Reply::Stall();
  const uint32_t command = out[0] | (out[1] << 8) | (out[2] << 16) | (uint32_t{out[3]} << 24);
  if (command == kArmCommand) {
    Arm(board, Converter(board), (uint32_t{setup.value} << 16) | setup.index);
    return Reply::Ok();
  }
  if (setup.value == 0 && setup.index == 0 && StreamCommand(board, Converter(board), command)) return Reply::Ok();
  return Reply::Stall();
}

Reply SoftwareStart(Board& board, const Setup& setup, Span out) {
  if (!IsVendor(setup) || setup.In() || setup.value != 0 || !out.empty()) return Reply::Stall();
  AnalogInput& adc = Converter(board);
  if (board.Recording()) adc.softwareStarts.push_back(setup.index);
  StartRun(board, adc);
  return Reply::Ok();
}

Reply FastScanSwitch(Board& board, const Setup& setup, Span out) {
  if (!IsVendor(setup) || setup.In() || setup.value != kFastScanSwitchValue || setup.index != 0 || out.size() != 1)
    return Reply::Stall();
  Converter(board).fastScanSwitch = out[0];
  return Reply::Ok();
}

// Pipe 0x86: what the converter has made, at most maxBytesPerRead bytes a read.
void Deliver(Board& board, std::vector<uint8_t>& queue, uint32_t wanted) {
  AnalogInput& adc = Converter(board);
  if (DeliverStream(board, adc, queue, wanted)) return;
  if (adc.fifo.size() < wanted) ConvertAhead(adc, (wanted - adc.fifo.size() + 1) / 2);
  std::size_t n = std::min<std::size_t>(wanted, adc.fifo.size());
  if (adc.maxBytesPerRead != 0) n = std::min<std::size_t>(n, adc.maxBytesPerRead);
  const auto end = adc.fifo.begin() + static_cast<std::ptrdiff_t>(n);
  queue.insert(queue.end(), adc.fifo.begin(), end);
  adc.fifo.erase(adc.fifo.begin(), end);
}

// The output of counter 2 of block 0 starts the conversions on its rising edge when the
// trigger byte selects the counter. The counter requests keep their own handlers; the edge is
// seen around them.
bool CounterStartLevel(Board& board) {
  const CounterChips& chips = board.State<CounterChips>();
  return !chips.blocks.empty() && chips.blocks[0][2].out;
}

void WatchCounterStart(Board& board) {
  for (uint8_t request : {kCounterMode, kCounterModeLoad}) {
    ControlHandler counter;
    {
      std::lock_guard<std::mutex> lock(board.Mutex());
      auto it = board.impl().handlers.find(request);
      if (it == board.impl().handlers.end()) continue;
      counter = it->second;
    }
    board.OnRequest(request, [counter](Board& b, const Setup& setup, Span out) {
      const bool wasHigh = CounterStartLevel(b);
      Reply reply = counter(b, setup, out);
      AnalogInput& adc = Converter(b);
      if (reply.error == 0 && !wasHigh && CounterStartLevel(b) && (adc.config[kTriggerByte] & kCounterStartBit) != 0)
        StartRun(b, adc);
      return reply;
    });
  }
}

// ---- boards without the bulk converter

Reply ImmediateRead(Board& board, const Setup& setup, Span) {
  AnalogInput& adc = Converter(board);
  const std::size_t inputs = adc.product.channels;
  if (!IsVendor(setup) || !setup.In() || setup.value != 0 || setup.index != 0 || setup.length != 2 * inputs)
    return Reply::Stall();
  std::vector<uint8_t> bytes;
  for (uint32_t channel = 0; channel < inputs; ++channel) {
    const uint16_t count = Scripted(adc, channel).value_or(CountsForVolts(adc.volts[channel], kImmediateRange));
    bytes.push_back(static_cast<uint8_t>(count));
    bytes.push_back(static_cast<uint8_t>(count >> 8));
  }
  return Reply::Data(std::move(bytes));
}

// VORTAQ_SIM_ADC_VOLTS: the voltages at channels 0, 1, ... of every analog-input board plugged
// from the environment (comma-separated volts), for example programs.
void ApplyVoltsFromEnvironment(AnalogInput& adc) {
  const char* list = std::getenv("VORTAQ_SIM_ADC_VOLTS");
  if (list == nullptr) return;
  const std::string text = list;
  std::size_t channel = 0;
  for (std::size_t at = 0; at <= text.size() && channel < adc.volts.size(); ++channel) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string entry = text.substr(at, comma - at);
    char* end = nullptr;
    const double volts = std::strtod(entry.c_str(), &end);
    if (end == entry.c_str() || *end != '\0' || !std::isfinite(volts))
      std::cerr << "VORTAQ_SIM_ADC_VOLTS: \"" << entry << "\" is no voltage\n";
    else
      adc.volts[channel] = volts;
    at = comma + 1;
  }
}

}  // namespace

AnalogInputProduct AnalogInputProductOf(uint16_t pid) {
  const uint32_t analog = pid >= 0x8140 && pid <= 0x815F ? pid - 0x100u : pid;  // 0x81xx mirror 0x80xx
  if (analog >= 0x8040 && analog <= 0x8044) return {true, 20, 16, 0};
  if (analog >= 0x8045 && analog <= 0x8049) return {true, 21, 64, 2};
  if (analog >= 0x804A && analog <= 0x805F) return {true, 21, ((analog - 0x804A) / 5 + 1) * 32, 3};
  const bool immediate = pid == 0x8036 || pid == 0x8037 || pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F && pid % 2 == 0);
  return immediate ? AnalogInputProduct{false, 0, 2, 0} : AnalogInputProduct{};
}

uint16_t CountsForVolts(double volts, uint8_t code) { return ToCount(ExactCount(volts, code)); }

bool ReleaseStart(Board& board) {
  return WithAnalogInput(board, [&](AnalogInput& adc) { return StartRun(board, adc); });
}

void InstallAnalogInput(Board& board) {
  const AnalogInputProduct product = AnalogInputProductOf(board.Config().pid);
  if (product.channels == 0) return;
  WithAnalogInput(board, [&](AnalogInput& adc) {
    adc.product = product;
    adc.config.assign(product.configBytes, 0);
    adc.volts.assign(product.channels, 0.0);
    adc.script.resize(product.channels);
    ApplyVoltsFromEnvironment(adc);
  });
  if (!product.bulk) {
    board.OnRequest(kImmediate, ImmediateRead);
    return;
  }
  board.OnRequest(kConfigRead, ConfigRead);
  board.OnRequest(kConfigWrite, ConfigWrite);
  board.OnRequest(kAcquire, Acquire);
  board.OnRequest(kImmediate, SoftwareStart);
  board.OnRequest(kFastScanSwitch, FastScanSwitch);
  board.OnRequest(kClockedStart, ClockedStart);
  board.SetInSource(kDataPipe, Deliver);
  // The converter's state lives as long as the board: looked up once, not for every read.
  board.SetInFill(kDataPipe, [&adc = Converter(board)](Board& b, std::span<uint8_t> into) {
    return FillStream(b, adc, into);
  });
  WatchCounterStart(board);
}

}  // namespace vortaq::sim
