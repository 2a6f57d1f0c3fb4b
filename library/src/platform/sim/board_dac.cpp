// The analog outputs of a board: immediate values in both request forms, the output range, the
// channel calibration clear, and the stream engine that takes the sample blocks on pipe 0x02.
#include "platform/sim/board_dac.h"

#include <thread>

#include "core/discovery.h"
#include "platform/sim/errors.h"
#include "platform/sim/sim.h"

namespace vortaq::sim {

AnalogOutputFeatures AnalogOutputFeaturesOf(uint16_t pid) {
  const ProductCapabilities caps = CapabilitiesOf(pid);
  AnalogOutputFeatures f;
  f.channels = caps.ImmDACs;
  f.stream = caps.bDACStream;
  f.overDigitalStream = caps.bDACDIOStream;
  f.boardRange = caps.bDACBoardRange;
  f.channelCal = caps.bDACChannelCal;
  return f;
}

DACPlayback PlayDACStream(std::span<const uint8_t> bytes) {
  DACPlayback play;
  std::size_t channel = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto word = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (play.channels.size() <= channel) play.channels.resize(channel + 1);
    play.channels[channel].push_back(word & 0x0FFF);
    ++channel;
    if (word & 0x2000) {
      ++play.points;
      channel = 0;
    }
    if (word & 0x4000) ++play.frames;
    if (word & 0x8000) ++play.endMarks;
    play.endsWithEndMark = (word & 0x8000) != 0;
  }
  return play;
}

namespace {

using Span = std::span<const uint8_t>;

constexpr uint8_t kStreamControl = 0xB0;
constexpr uint8_t kStreamSetup = 0xB1;
constexpr uint8_t kStreamDivisor = 0xB2;
constexpr uint8_t kImmediate = 0xB3;
constexpr uint8_t kRange = 0xB7;
constexpr uint8_t kCalClear = 0xF0;
constexpr uint8_t kStreamOut = 0x02;

constexpr uint16_t kReset = 0x80;
constexpr uint16_t kStart = 1;
constexpr uint16_t kInterlockOn = 0x20;
constexpr uint16_t kInterlockOff = 0;

constexpr std::size_t kGroupSize = 17;  // mask byte, then 8 little-endian values
constexpr uint32_t kChannelsPerGroup = 8;

// An OUT request with wValue and wIndex as given and no data stage.
bool PlainOut(const Setup& setup, Span out) { return !setup.In() && out.empty(); }

Reply StreamControl(Board& board, const Setup& setup, Span out) {
  AnalogOutputs& a = board.State<AnalogOutputs>();
  if (!PlainOut(setup, out) || setup.index != 0) return Reply::Stall();
  switch (setup.value) {
    case kReset:
      ++a.resets;
      a.started = false;
      a.startedAt.reset();
      a.received.clear();
      a.writeSizes.clear();
      break;
    case kStart:
      if (!a.started) a.startedAt = a.received.size();
      a.started = true;
      break;
    case kInterlockOn: a.interlock = true; break;
    case kInterlockOff: a.interlock = false; break;
    default: return Reply::Stall();
  }
  return Reply::Ok();
}

Reply StreamSetup(Board& board, const Setup& setup, Span out) {
  if (!PlainOut(setup, out) || setup.value != 0 || setup.index != 0) return Reply::Stall();
  ++board.State<AnalogOutputs>().setups;
  return Reply::Ok();
}

// A divisor of 0 would stop the clock: the board refuses it.
Reply StreamDivisor(Board& board, const Setup& setup, Span out) {
  if (!PlainOut(setup, out) || setup.value != 0 || setup.index == 0) return Reply::Stall();
  board.State<AnalogOutputs>().divisor = setup.index;
  return Reply::Ok();
}

uint32_t TakeStream(Board& board, Span data) {
  AnalogOutputs& a = board.State<AnalogOutputs>();
  if (a.writeDelay.count() > 0) std::this_thread::sleep_for(a.writeDelay);
  if (!a.started && a.capacity != 0 && a.received.size() + data.size() > a.capacity) return ERROR_SEM_TIMEOUT;
  // What the output plays is a record; what waits for the start is the board's buffer.
  if (board.Recording() || !a.started) a.received.insert(a.received.end(), data.begin(), data.end());
  if (board.Recording()) a.writeSizes.push_back(static_cast<uint32_t>(data.size()));
  return 0;
}

// One channel (wValue = value, wIndex = channel, no data), or groups of 17 bytes with wValue and
// wIndex 0: a mask of the channels that change and eight values, channels 8g to 8g+7.
Reply Immediate(Board& board, const Setup& setup, Span out) {
  AnalogOutputs& a = board.State<AnalogOutputs>();
  if (setup.In()) return Reply::Stall();
  if (out.empty()) {
    if (setup.index >= a.values.size()) return Reply::Stall();
    a.values[setup.index] = setup.value;
    return Reply::Ok();
  }
  const std::size_t groups = out.size() / kGroupSize;
  if (setup.value != 0 || setup.index != 0 || out.size() % kGroupSize != 0 ||
      groups > (a.values.size() + kChannelsPerGroup - 1) / kChannelsPerGroup)
    return Reply::Stall();
  for (std::size_t g = 0; g < groups; ++g) {
    const Span group = out.subspan(g * kGroupSize, kGroupSize);
    for (uint32_t k = 0; k < kChannelsPerGroup; ++k)
      if ((group[0] >> k) & 1u && g * kChannelsPerGroup + k >= a.values.size()) return Reply::Stall();
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const Span group = out.subspan(g * kGroupSize, kGroupSize);
    for (uint32_t k = 0; k < kChannelsPerGroup; ++k)
      if ((group[0] >> k) & 1u)
        a.values[g * kChannelsPerGroup + k] = static_cast<uint16_t>(group[1 + 2 * k] | (group[2 + 2 * k] << 8));
  }
  return Reply::Ok();
}

// Writes take the range code in wValue; the DAC-over-digital board also answers a 2-byte read.
Reply Range(Board& board, const Setup& setup, Span out) {
  AnalogOutputs& a = board.State<AnalogOutputs>();
  if (setup.index != 0) return Reply::Stall();
  if (setup.In()) {
    if (!a.features.overDigitalStream || setup.value != 0 || setup.length != a.rangeReply.size())
      return Reply::Stall();
    return Reply::Data({a.rangeReply.begin(), a.rangeReply.end()});
  }
  if (!out.empty()) return Reply::Stall();
  a.range = setup.value;
  return Reply::Ok();
}

Reply CalClear(Board& board, const Setup& setup, Span out) {
  AnalogOutputs& a = board.State<AnalogOutputs>();
  if (!PlainOut(setup, out) || setup.value != 0 || setup.index >= a.features.channels) return Reply::Stall();
  if (board.Recording()) a.calCleared.push_back(setup.index);
  return Reply::Ok();
}

}  // namespace

void InstallAnalogOutputs(Board& board) {
  const AnalogOutputFeatures f = AnalogOutputFeaturesOf(board.Config().pid);
  AnalogOutputs& a = board.State<AnalogOutputs>();
  a.features = f;
  a.values.assign(f.channels, 0);
  if (f.channels != 0 && !f.overDigitalStream) board.OnRequest(kImmediate, Immediate);
  if (f.boardRange || f.overDigitalStream) board.OnRequest(kRange, Range);
  if (f.channelCal) board.OnRequest(kCalClear, CalClear);
  if (f.stream) {
    board.OnRequest(kStreamControl, StreamControl);
    board.OnRequest(kStreamSetup, StreamSetup);
    board.OnRequest(kStreamDivisor, StreamDivisor);
    board.SetOutSink(kStreamOut, TakeStream);
  }
}

}  // namespace vortaq::sim
