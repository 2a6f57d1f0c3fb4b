// The streaming mode of the simulated converter (see board_adc.h): the start and stop commands
// and the clocked start of continuous acquisition, the stream on pipe 0x86 with its pacing and
// step mode, the bytes-left answer, the scripted transfers, and the checker of what a reader
// received.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/sim/board_adc.h"
#include "platform/sim/internal.h"

namespace vortaq::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kStartCommand = 0x01000007;
constexpr uint32_t kStopCommand = 0x00020002;
constexpr uint8_t kDataPipe = 0x86;
constexpr uint16_t kBytesLeftReply = 4;

static_assert(std::endian::native == std::endian::little, "the stream's words are copied as they lie in memory");

// A block's words are their offsets 0 .. 255 with eight high bytes laid over them, the same for
// every eight words. The words are made in registers, eight at a time: the first eight, then
// each next eight by adding 8 to every offset (an offset stays below 256, so nothing carries
// into the high bytes). No table is read, so the stores into the reader's buffer go at full
// speed.
struct BlockHighBytes {
  uint16_t eight[8];

  // `key`: the block's number and its run (StreamBlockKey).
  explicit BlockHighBytes(uint64_t key) {
    // The mixed key's bytes into the high bytes of 16-bit lanes, four lanes at a time.
    const uint64_t mixed = MixStreamBlockKey(key);
    auto lanes = [](uint64_t four) {
      four = (four | four << 16) & 0x0000FFFF0000FFFF;
      four = (four | four << 8) & 0x00FF00FF00FF00FF;
      return four << 8;
    };
    const uint64_t low = lanes(mixed & 0xFFFFFFFF);
    const uint64_t high = lanes(mixed >> 32);
    std::memcpy(eight, &low, sizeof low);
    std::memcpy(eight + 4, &high, sizeof high);
  }

  // Writes the block's 512 bytes at `out`, which needs no alignment.
  void Write(uint8_t* out) const {
#if defined(__SSE2__)
    __m128i words = FirstEight();
    const __m128i step = _mm_set1_epi16(8);
    for (unsigned k = 0; k < kStreamBlockWords; k += 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), words);
      words = _mm_add_epi16(words, step);
    }
#else
    for (unsigned k = 0; k < kStreamBlockWords; k += 8) {
      uint16_t words[8];
      for (unsigned j = 0; j < 8; ++j) words[j] = static_cast<uint16_t>((k + j) | eight[j]);
      std::memcpy(out + 2 * k, words, sizeof words);
    }
#endif
  }

  // Whether the block's 256 words at `words` are all right.
  bool Holds(const uint16_t* words) const {
#if defined(__SSE2__)
    __m128i expected = FirstEight();
    const __m128i step = _mm_set1_epi16(8);
    __m128i differs = _mm_setzero_si128();
    for (unsigned k = 0; k < kStreamBlockWords; k += 8) {
      differs = _mm_or_si128(
          differs, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + k)), expected));
      expected = _mm_add_epi16(expected, step);
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(differs, _mm_setzero_si128())) == 0xFFFF;
#else
    uint16_t differs = 0;
    for (unsigned k = 0; k < kStreamBlockWords; k += 8)
      for (unsigned j = 0; j < 8; ++j) differs |= words[k + j] ^ static_cast<uint16_t>((k + j) | eight[j]);
    return differs == 0;
#endif
  }

#if defined(__SSE2__)
 private:
  // The block's first eight words: offsets 0 .. 7 with the high bytes.
  __m128i FirstEight() const {
    return _mm_or_si128(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(eight)));
  }
#endif
};

}  // namespace

void StreamBlock(uint16_t run, uint64_t block, uint16_t (&words)[kStreamBlockWords]) {
  BlockHighBytes(StreamBlockKey(run, block)).Write(reinterpret_cast<uint8_t*>(words));
}

void WriteStream(std::span<uint8_t> into, uint16_t run, uint64_t position) {
  constexpr uint64_t kBlockBytes = 2 * kStreamBlockWords;
  while (!into.empty()) {
    const auto first = static_cast<std::size_t>(position % kBlockBytes);
    const std::size_t piece = std::min<std::size_t>(into.size(), kBlockBytes - first);
    if (piece == kBlockBytes) {
      BlockHighBytes(StreamBlockKey(run, position / kBlockBytes)).Write(into.data());  // whole blocks straight in
    } else {
      uint16_t words[kStreamBlockWords];
      StreamBlock(run, position / kBlockBytes, words);
      std::memcpy(into.data(), reinterpret_cast<const uint8_t*>(words) + first, piece);
    }
    into = into.subspan(piece);
    position += piece;
  }
}

void AppendStream(std::vector<uint8_t>& queue, uint16_t run, uint64_t position, uint32_t count) {
  const std::size_t at = queue.size();
  queue.resize(at + count);
  WriteStream(std::span(queue).subspan(at), run, position);
}

// ---- the checker

namespace {

constexpr uint64_t InverseOf(uint64_t odd) {
  uint64_t inverse = odd;  // right in its low 3 bits; each step doubles the right bits
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}
constexpr uint64_t kStreamBlockUnmix = InverseOf(kStreamBlockMix);
static_assert(kStreamBlockMix * kStreamBlockUnmix == 1);
constexpr uint64_t kStreamBlockNumbers = uint64_t{1} << kStreamRunShift;

// The key that MixStreamBlockKey scrambled into `mixed`: its steps undone in reverse order (a
// shift by 32 undoes itself).
constexpr uint64_t UnmixStreamBlockKey(uint64_t mixed) {
  mixed ^= mixed >> 32;
  mixed *= kStreamBlockUnmix;
  return mixed ^ mixed >> 32;
}
static_assert(UnmixStreamBlockKey(MixStreamBlockKey(StreamBlockKey(0xFFFF, kStreamBlockNumbers - 1))) ==
              StreamBlockKey(0xFFFF, kStreamBlockNumbers - 1));

}  // namespace

void StreamChecker::Check(const uint16_t* words, std::size_t count) {
  received_ += count;
  // Words left from the last call are located first, with the new words behind them.
  while (pendingCount_ > 0 && count > 0) {
    const std::size_t take = std::min(count, std::size(pending_) - pendingCount_);
    std::copy_n(words, take, pending_ + pendingCount_);
    pendingCount_ += take;
    words += take;
    count -= take;
    const std::size_t used = Consume(pending_, pendingCount_, count == 0);
    std::copy(pending_ + used, pending_ + pendingCount_, pending_);
    pendingCount_ -= used;
  }
  const std::size_t used = Consume(words, count, true);
  std::copy(words + used, words + count, pending_ + pendingCount_);
  pendingCount_ += count - used;
}

std::size_t StreamChecker::Consume(const uint16_t* words, std::size_t count, bool atEnd) {
  std::size_t i = 0;
  while (i < count) {
    const std::size_t left = count - i;
    // The words may be the expected ones, or go on from the last words placed (the rest of a
    // buffer that came late). Such a run is taken when it is long enough to name its place, or
    // when it lasts to the end of what came.
    const std::size_t run = Matching(words + i, left, next_);
    if (run >= kLocateWords || (run == left && atEnd)) {
      Place(next_, run);
      i += run;
      continue;
    }
    const std::size_t goesOn = continued_ != next_ ? Matching(words + i, left, continued_) : 0;
    if (goesOn >= kLocateWords || (goesOn == left && atEnd)) {
      Place(continued_, goesOn);
      i += goesOn;
      continue;
    }
    if (left < kLocateWords) break;  // the words that follow decide
    if (const std::optional<uint64_t> at = Locate(words + i)) {
      const std::size_t located = Matching(words + i, left, *at);
      Place(*at, located);
      i += located;
    } else if (run > 0 || goesOn > 0) {
      // A short run, then a jump within the next 16 words.
      const uint64_t from = run > 0 ? next_ : continued_;
      const std::size_t length = run > 0 ? run : goesOn;
      Place(from, length);
      i += length;
    } else {
      ++unplaced_;
      ++i;
    }
  }
  return i;
}

std::optional<uint64_t> StreamChecker::Locate(const uint16_t* words) {
  // Word k lies at offset r + k of the first word's block (r its low byte) or, past 255, of
  // the next block: sixteen words hold all eight bytes of at least one of the two.
  const unsigned r = words[0] & 0xFF;
  uint64_t mixed[2] = {};
  unsigned have[2] = {};
  for (unsigned k = 0; k < kLocateWords; ++k) {
    const unsigned offset = r + k;
    if ((words[k] & 0xFF) != (offset & 0xFF)) return std::nullopt;
    const unsigned part = offset / kStreamBlockWords;
    const unsigned shift = 8 * (offset & 7);
    mixed[part] = (mixed[part] & ~(uint64_t{0xFF} << shift)) | uint64_t{words[k]} >> 8 << shift;
    have[part] |= 1u << (offset & 7);
  }
  const unsigned part = have[0] == 0xFF ? 0 : 1;
  // The first word's block, in this run: words of another run give a key of another run.
  const uint64_t block = UnmixStreamBlockKey(mixed[part]) - part - StreamBlockKey(run_, 0);
  if (block >= kStreamBlockNumbers) return std::nullopt;
  const uint64_t position = block * kStreamBlockWords + r;
  if (Matching(words, kLocateWords, position) != kLocateWords) return std::nullopt;
  return position;
}

std::size_t StreamChecker::Matching(const uint16_t* words, std::size_t count, uint64_t position) {
  std::size_t i = 0;
  while (i < count) {
    const uint64_t at = position + i;
    const uint64_t block = at / kStreamBlockWords;
    const auto first = static_cast<std::size_t>(at % kStreamBlockWords);
    const std::size_t piece = std::min<std::size_t>(count - i, kStreamBlockWords - first);
    // The usual case, a whole block that is right, is compared without making the block.
    if (piece == kStreamBlockWords && BlockHighBytes(StreamBlockKey(run_, block)).Holds(words + i)) {
      i += piece;
      continue;
    }
    if (block != block_) {
      StreamBlock(run_, block, blockWords_);
      block_ = block;
    }
    if (std::memcmp(words + i, blockWords_ + first, 2 * piece) != 0) {
      std::size_t same = 0;
      while (words[i + same] == blockWords_[first + same]) ++same;
      return i + same;
    }
    i += piece;
  }
  return count;
}

void StreamChecker::Place(uint64_t position, uint64_t count) {
  continued_ = position + count;
  if (position >= next_) {
    lost_ += position - next_;
    next_ = position + count;
    return;
  }
  // Words behind the expected position came late while words are missing, else once more.
  const uint64_t behind = std::min<uint64_t>(count, next_ - position);
  const uint64_t late = std::min(behind, lost_);
  reordered_ += late;
  lost_ -= late;
  duplicated_ += behind - late;
  if (count > behind) next_ = position + count;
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
  stream.run = static_cast<uint16_t>(++stream.starts);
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
  if (board.Recording()) adc.stream.clocked.emplace_back(setup.value, setup.index);
  StartStream(board, adc);
  return Reply::Ok();
}

namespace {

// How many of the `wanted` bytes the stream gives now: all of them, or 0 when none are due yet
// (the pipe is told when to look again); nothing when the stream does not run.
std::optional<uint32_t> StreamDue(Board& board, ConverterStream& stream, uint32_t wanted) {
  if (!stream.running) return std::nullopt;
  if (wanted == 0) return 0;
  Board::Impl::Pipe& pipe = board.impl().pipes.at(kDataPipe);
  if (stream.stepped && stream.released == 0) {
    pipe.lookAgainAt = Clock::now() + kStepWait;
    return 0;
  }
  if (stream.bytesPerSecond != 0) {
    const Clock::time_point due = DueAt(stream, wanted);
    if (due > Clock::now()) {
      pipe.lookAgainAt = due;
      return 0;
    }
  }
  if (stream.stepped) --stream.released;
  return wanted;
}

void Produced(ConverterStream& stream, uint32_t bytes) {
  stream.produced += bytes;
  stream.pacedProduced += bytes;
}

}  // namespace

bool DeliverStream(Board& board, AnalogInput& adc, std::vector<uint8_t>& queue, uint32_t wanted) {
  const std::optional<uint32_t> due = StreamDue(board, adc.stream, wanted);
  if (!due) return false;
  AppendStream(queue, adc.stream.run, adc.stream.produced, *due);
  Produced(adc.stream, *due);
  return true;
}

std::optional<uint32_t> FillStream(Board& board, AnalogInput& adc, std::span<uint8_t> into) {
  const std::optional<uint32_t> due = StreamDue(board, adc.stream, static_cast<uint32_t>(into.size()));
  if (!due) return std::nullopt;
  WriteStream(into.first(*due), adc.stream.run, adc.stream.produced);
  Produced(adc.stream, *due);
  return due;
}

uint16_t NextStreamRun(Board& board) {
  return WithAnalogInput(board, [](AnalogInput& adc) { return static_cast<uint16_t>(adc.stream.starts + 1); });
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
