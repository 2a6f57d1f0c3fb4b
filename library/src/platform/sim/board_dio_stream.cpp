// The digital stream of a board: the open requests, the clock block, the FIFO clears and the
// stream status; a generated pattern on pipe 0x86 and a counting, checksumming sink on 0x02.
#include <cstring>

#include "platform/sim/board_dio.h"
#include "platform/sim/sim.h"

namespace vortaq::sim {

// Feeds and checks a board's digital stream without storing the data. InstallDigitalStream
// registers the handlers according to the product's features, and they all share the board's one
// DigitalStream state. An open request selects the mode and restarts that direction's counters;
// Generate then produces pattern bytes from the running position, while Consume folds arriving
// bytes into a StreamHash. The hash mixes whole 8-byte words and carries an incomplete one in its
// tail between calls, so count_ must advance with each byte.
void StreamHash::Add(std::span<const uint8_t> bytes) {
  std::size_t i = 0;
  // Complete a word an earlier chunk began.
  for (; i < bytes.size() && count_ % 8 != 0; ++i, ++count_) {
    // The total count, not the chunk index, selects the byte lane: with count_ at 10, the byte
    // lands in bits 16 to 23.
    tail_ |= uint64_t{bytes[i]} << (8 * (count_ % 8));
    if ((count_ + 1) % 8 == 0) {
      Mix(tail_);
      tail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8, count_ += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);  // the simulated bus runs on little-endian hosts
    Mix(word);
  }
  // The tail is zero when this loop has work, since the loops above then stop on a word boundary.
  for (; i < bytes.size(); ++i, ++count_) tail_ |= uint64_t{bytes[i]} << (8 * (count_ % 8));
}

// Mixes an incomplete word into a copy, so the value can be read mid-stream and adding can
// continue. The final XOR with the count separates streams that differ only in trailing zeros,
// such as one zero byte and two.
uint64_t StreamHash::Value() const {
  uint64_t hash = hash_;
  if (count_ % 8 != 0) hash = (hash ^ tail_) * 0x100000001B3ull;
  return hash ^ count_;
}

namespace {

using Span = std::span<const uint8_t>;

constexpr uint8_t kOpenWriteStream = 0xBB;
constexpr uint8_t kOpenReadStream = 0xBC;
constexpr uint8_t kStreamClock = 0xBD;
constexpr uint8_t kStreamStatus = 0xB4;
constexpr uint8_t kFifoClears[] = {0x34, 0x35, 0x36, 0x38};
constexpr uint8_t kStreamIn = 0x86;
constexpr uint8_t kStreamOut = 0x02;
constexpr std::size_t kClockBlockSize = 5;

Reply Open(Board& board, const Setup& setup, Span out) {
  // A refused open leaves the mode and the counters as they were.
  if (!setup.OutWith(0, 0) || !out.empty()) return Reply::Stall();
  DigitalStream& s = board.State<DigitalStream>();
  if (setup.request == kOpenReadStream) {
    s.mode = DigitalStream::Mode::Reading;
    s.generated = 0;
  } else {
    s.mode = DigitalStream::Mode::Writing;
    s.written = {};
    s.writeSizes.clear();
  }
  return Reply::Ok();
}

Reply Clock(Board& board, const Setup& setup, Span out) {
  if (!setup.OutWith(0, 0) || out.size() != kClockBlockSize) return Reply::Stall();
  board.State<DigitalStream>().clockBlock.assign(out.begin(), out.end());
  return Reply::Ok();
}

Reply ClearFifo(Board& board, const Setup& setup, Span out) {
  if (!setup.OutWith(0, 0) || !out.empty()) return Reply::Stall();
  // A clear is only noted; the mode and the pattern position stay put.
  if (board.Recording()) board.State<DigitalStream>().fifoClears.push_back(setup.request);
  return Reply::Ok();
}

Reply Status(Board& board, const Setup& setup, Span) {
  if (!setup.InWith(0, 0)) return Reply::Stall();
  const uint32_t v = board.State<DigitalStream>().status;
  return Reply::Data({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 24)});
}

// While the stream is open for reading there is always as much pattern as a read wants.
void Generate(Board& board, std::vector<uint8_t>& queue, uint32_t wanted) {
  DigitalStream& s = board.State<DigitalStream>();
  if (s.mode != DigitalStream::Mode::Reading) return;
  queue.reserve(queue.size() + wanted);
  // The position outlives the call, so an odd read may split a point: after 3 bytes, the next call
  // starts with the high byte of point 1.
  for (uint32_t i = 0; i < wanted; ++i, ++s.generated) {
    const uint16_t point = StreamPatternPoint(s.generated / 2);
    queue.push_back(static_cast<uint8_t>(s.generated % 2 == 0 ? point : point >> 8));
  }
}

uint32_t Consume(Board& board, Span data) {
  DigitalStream& s = board.State<DigitalStream>();
  // The log must be emptied before this transfer is counted, but writeSizes is kept.
  if (s.trimLogOnWrite) board.ClearLog();
  s.written.Add(data);
  if (board.Recording()) s.writeSizes.push_back(static_cast<uint32_t>(data.size()));
  return 0;
}

}  // namespace

void InstallDigitalStream(Board& board) {
  const DigitalFeatures f = DigitalFeaturesOf(board.Config().pid);
  if (f.stream) {
    board.OnRequest(kOpenWriteStream, Open);
    board.OnRequest(kOpenReadStream, Open);
    board.OnRequest(kStreamClock, Clock);
    board.SetInSource(kStreamIn, Generate);
    board.SetOutSink(kStreamOut, Consume);
  }
  if (f.fifoControl) {
    for (uint8_t request : kFifoClears) board.OnRequest(request, ClearFifo);
    board.OnRequest(kStreamStatus, Status);
  }
}

}  // namespace vortaq::sim
