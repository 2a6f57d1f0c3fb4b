// The streaming mode of the simulated converter (see board_adc.h): the start and stop commands
// and the clocked start of continuous acquisition, the incrementing sequence on pipe 0x86 with
// its pacing and step mode, the bytes-left answer, and the scripted transfers.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/sim/board_adc.h"
#include "platform/sim/internal.h"

namespace vortaq::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kStartCommand = 0x01000007;
constexpr uint32_t kStopCommand = 0x00020002;
constexpr uint8_t kDataPipe = 0x86;
constexpr uint16_t kBytesLeftReply = 4;

}  // namespace

// The sequence repeats every 65536 words: its bytes are copied from one period, kept twice so
// that any piece of up to one period lies in one place. Never freed: a stream may still be read
// while the process ends.
void AppendStream(std::vector<uint8_t>& queue, uint64_t position, uint32_t count) {
  constexpr std::size_t kPeriod = 2 * 65536;
  static const std::vector<uint8_t>& twoPeriods = *new std::vector<uint8_t>([] {
    std::vector<uint8_t> bytes(2 * kPeriod);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      const uint16_t word = StreamWord(i / 2);
      bytes[i] = static_cast<uint8_t>(word);
      bytes[i + 1] = static_cast<uint8_t>(word >> 8);
    }
    return bytes;
  }());
  queue.reserve(queue.size() + count);
  while (count > 0) {
    const std::size_t at = position % kPeriod;
    const std::size_t piece = std::min<std::size_t>(count, kPeriod);
    queue.insert(queue.end(), twoPeriods.begin() + at, twoPeriods.begin() + at + piece);
    position += piece;
    count -= static_cast<uint32_t>(piece);
  }
}

namespace {

// A stepped read waits for a release, which wakes it.
constexpr auto kStepWait = std::chrono::seconds(1);

// When a paced read's whole buffer is due.
Clock::time_point DueAt(const ConverterStream& stream, uint32_t wanted) {
  const double seconds = static_cast<double>(stream.pacedProduced + wanted) / static_cast<double>(stream.bytesPerSecond);
  return stream.pacedSince + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void StartStream(Board& board, AnalogInput& adc) {
  ConverterStream& stream = adc.stream;
  stream.running = true;
  stream.produced = 0;
  stream.pacedSince = Clock::now();
  stream.pacedProduced = 0;
  ++stream.starts;
  // A new run: what a capture or an earlier stream left in the FIFO is dropped.
  adc.armed = 0;
  adc.fifo.clear();
  adc.run.left = 0;
  board.impl().pipes.at(kDataPipe).queue.TakeAll();
  board.impl().wake.notify_all();
}

template <class Fn>
void ChangeStream(Board& board, Fn&& change) {
  WithAnalogInput(board, [&](AnalogInput& adc) {
    change(adc.stream);
    board.impl().wake.notify_all();  // reads waiting for a step or for paced bytes look again
  });
}

}  // namespace

bool StreamCommand(Board& board, AnalogInput& adc, uint32_t command) {
  switch (command) {
    case kStartCommand:
      StartStream(board, adc);
      return true;
    case kStopCommand:
      adc.stream.running = false;
      ++adc.stream.stops;
      return true;
    default:
      return false;
  }
}

Reply StreamBytesLeft(Board& board, const Setup& setup) {
  if (!setup.InWith(0, 0) || setup.length != kBytesLeftReply) return Reply::Stall();
  const auto held = static_cast<uint16_t>(std::min<std::size_t>(board.InQueued(kDataPipe), 0xFFFF));
  return Reply::Data({static_cast<uint8_t>(held), static_cast<uint8_t>(held >> 8), 0, 0});
}

Reply ClockedStart(Board& board, const Setup& setup, std::span<const uint8_t> out) {
  if (setup.In() || setup.length != 0 || !out.empty()) return Reply::Stall();
  AnalogInput& adc = board.State<AnalogInput>();
  adc.stream.clocked.emplace_back(setup.value, setup.index);
  StartStream(board, adc);
  return Reply::Ok();
}

bool DeliverStream(Board& board, AnalogInput& adc, std::vector<uint8_t>& queue, uint32_t wanted) {
  ConverterStream& stream = adc.stream;
  if (!stream.running) return false;
  if (wanted == 0) return true;
  Board::Impl::Pipe& pipe = board.impl().pipes.at(kDataPipe);
  if (stream.stepped && stream.released == 0) {
    pipe.lookAgainAt = Clock::now() + kStepWait;
    return true;
  }
  if (stream.bytesPerSecond != 0) {
    const Clock::time_point due = DueAt(stream, wanted);
    if (due > Clock::now()) {
      pipe.lookAgainAt = due;
      return true;
    }
  }
  if (stream.stepped) --stream.released;
  AppendStream(queue, stream.produced, wanted);
  stream.produced += wanted;
  stream.pacedProduced += wanted;
  return true;
}

void PaceStream(Board& board, uint64_t bytesPerSecond) {
  ChangeStream(board, [&](ConverterStream& stream) {
    stream.bytesPerSecond = bytesPerSecond;
    stream.pacedSince = Clock::now();
    stream.pacedProduced = 0;
  });
}

void StepStream(Board& board, bool on) {
  ChangeStream(board, [&](ConverterStream& stream) { stream.stepped = on; });
}

void ReleaseStreamReads(Board& board, uint64_t count) {
  ChangeStream(board, [&](ConverterStream& stream) { stream.released += count; });
}

void ScriptStreamTransfers(Board& board, std::span<const StreamTransfer> transfers) {
  // A transfer counts off the skips of every fault it passes, but stops at the first that
  // applies: the n-th scripted fault skips its position less the n - 1 faults before it.
  uint32_t scripted = 0;
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const StreamTransfer& transfer = transfers[position];
    if (transfer.kind == StreamTransfer::Kind::Full) continue;
    Fault fault;
    fault.match = {.kind = LogEntry::Kind::BulkIn, .endpoint = kDataPipe};
    fault.skip = static_cast<uint32_t>(position) - scripted++;
    switch (transfer.kind) {
      case StreamTransfer::Kind::Short:
        fault.action = Fault::Action::Short;
        fault.amount = transfer.amount;
        break;
      case StreamTransfer::Kind::Zero:
        fault.action = Fault::Action::Short;
        fault.amount = std::numeric_limits<uint32_t>::max();
        break;
      case StreamTransfer::Kind::Fail:
        fault.action = Fault::Action::Fail;
        fault.error = transfer.amount;
        break;
      case StreamTransfer::Kind::Stall:
      case StreamTransfer::Kind::Full:
        fault.action = Fault::Action::Stall;
        break;
    }
    board.InjectFault(fault);
  }
}

}  // namespace vortaq::sim
