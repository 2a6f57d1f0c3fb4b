// The analog-input converter of a simulated board, for tests to drive and inspect.
//
// A bulk-converter board (products 0x8040-0x805F and 0x8140-0x815F) keeps its configuration
// block (request 0xD2 reads it, 0xBE writes it), is armed for a number of samples (0xBC with
// the command word 5) and converts them when a start comes: the software start 0xBF, a rising
// edge of counter 2 of block 0 when the trigger byte selects the counter (bit 0), or a test
// (ReleaseStart, or `startOnArm`). One start converts the whole armed count, scan after scan:
// the channels start .. end of the block, each oversample + 1 times, little-endian counts on
// pipe 0x86 (a run of more than a million samples converts the rest as the pipe is read). The
// 0xD4 switch of the fast scans is kept.
//
// A conversion takes the channel's voltage (or, in a calibration mode, the ground or reference
// source) through its range code and the converter's gain and offset to a count, unless the
// channel's script has a count waiting; the first conversion after the multiplexer moves to
// another channel still sees the voltage of the channel it came from (converted on the new
// channel's range), as a real multiplexer settles, so each channel's first sample of a scan is
// its neighbour's. A loaded calibration table then corrects the count. The tables are uploaded on pipe 0x02 and
// committed by 0xBB into the table that the calibration-mode byte selects; 0xBA tells whether
// the table RAM is there; the EEPROM holds the reference source's count at 0x1DF2.
//
// Boards without the bulk converter but with immediate inputs (0x8036, 0x8037, 0x8060, even
// 0x8070-0x807E) answer 0xBF IN with one count per input on the 0-5 V range.
//
// Partial, failing and held bulk reads come from the bus's faults (Fault::Short, Fail, Stall
// on endpoint 0x86) or from `maxBytesPerRead`.
//
// Continuous acquisition streams (board_adc_stream.cpp): from a start (the 0xBC start command,
// or the clocked start 0xC5 with the counter divisors in wValue and wIndex) until the 0xBC stop
// command, pipe 0x86 carries a sequence of 16-bit counts, low byte first, whose words name
// their run and their position in the stream (StreamWord), from position 0 with every start,
// each start beginning a run of its own: as fast as it is read, paced at a number of bytes a second, or one transfer at a time as a test releases
// them. Each read gets the whole buffer it asks for (a paced read waits until that much is
// due). 0xBC IN answers the bytes still held: what was produced and not read.
// ScriptStreamTransfers makes the next transfers short, empty, failing or held.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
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

// The converter's streaming mode (see the top of this file).
struct ConverterStream {
  bool running = false;        // from a start until the stop command
  uint64_t produced = 0;       // bytes of the sequence produced since the start
  uint64_t bytesPerSecond = 0; // 0: as fast as it is read
  bool stepped = false;        // each read waits until a test releases it
  uint64_t released = 0;       // step mode: reads released and not yet made
  std::chrono::steady_clock::time_point pacedSince;  // pacing: production counted from here
  uint64_t pacedProduced = 0;                         // and the bytes produced since then

  uint16_t run = 0;            // the run's number, mixed into its words: that of its start

  // ---- what reached the converter (the list only on a board that records)
  uint32_t starts = 0;                                  // start commands and clocked starts;
                                                        // start n begins run n (its low 16 bits)
  uint32_t stops = 0;                                   // stop commands
  std::vector<std::pair<uint16_t, uint16_t>> clocked;   // divisors of every clocked start
};

struct AnalogInput {
  AnalogInputProduct product;
  ConverterStream stream;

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
  std::vector<TableCommit> commits;  // every commit (0xBB), in order (a board that records)

  // ---- run state
  uint32_t armed = 0;            // samples the last arming asked for, until a start converts them
  bool startOnArm = false;       // a start source that is already active: arming starts at once
  uint32_t maxBytesPerRead = 0;  // 0: a bulk read takes what waits; else at most this many bytes
  std::deque<uint8_t> fifo;      // converted samples waiting for pipe 0x86
  // What a started run has still to convert: a long run fills the FIFO only as pipe 0x86 is
  // read, so that arming for a gigasample does not make gigabytes at the start.
  struct Run {
    uint32_t first = 0;       // the block's start channel
    uint32_t channels = 1;    // channels per scan
    uint32_t perChannel = 1;  // conversions of each channel
    uint32_t next = 0;        // the run's next sample
    uint32_t left = 0;        // samples not yet converted
  } run;
  uint32_t muxChannel = 0;       // the channel the multiplexer was last at (its settling)
  uint8_t fastScanSwitch = 0;    // the byte of the last 0xD4

  // ---- what reached the converter (the list only on a board that records)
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

// ---- the streaming mode

// The sample at word position `index` of run `run` of a stream. Its low byte is the position
// modulo 256; its high byte is byte `index` % 8 of the block's key scrambled invertibly, the key
// being the block number (index / 256) with the run's number in its top 16 bits (block numbers
// stay below 2^48: 2^56 words). So any 16 consecutive words name their run and their whole
// position (eight of them carry all of one key), no 16 words of a stream reappear anywhere else
// in it or in another run's, and a piece moved by any distance, or taken from another run,
// differs from what stood there in at least one of any 16 consecutive words: a buffer that is
// lost, delivered twice, out of order or left over from an earlier run shows, whatever its size.
constexpr uint64_t kStreamBlockMix = 0x9E3779B97F4A7C15;  // odd: the multiplication is invertible
constexpr uint32_t kStreamBlockWords = 256;
constexpr unsigned kStreamRunShift = 48;
constexpr uint16_t kFirstStreamRun = 1;  // the run of a board's first start
constexpr uint64_t StreamBlockKey(uint16_t run, uint64_t block) { return block | uint64_t{run} << kStreamRunShift; }
// The scramble of a key. Each step is invertible; the shifts carry the run's bits into the low
// bytes too, so that the same block of two runs differs in (nearly) every byte, not only in two.
constexpr uint64_t MixStreamBlockKey(uint64_t key) {
  key ^= key >> 32;
  key *= kStreamBlockMix;
  return key ^ key >> 32;
}
inline uint16_t StreamWord(uint16_t run, uint64_t index) {
  const uint64_t mixed = MixStreamBlockKey(StreamBlockKey(run, index / kStreamBlockWords));
  return static_cast<uint16_t>((index & 0xFF) | ((mixed >> (8 * (index & 7))) & 0xFF) << 8);
}
// The words of one block of a run, positions block x 256 .. block x 256 + 255.
void StreamBlock(uint16_t run, uint64_t block, uint16_t (&words)[kStreamBlockWords]);
// Writes a run's bytes from byte position `position` on over `into` (what pipe 0x86 carries:
// the words low byte first).
void WriteStream(std::span<uint8_t> into, uint16_t run, uint64_t position);
// Appends `count` bytes of a run from byte position `position` on.
void AppendStream(std::vector<uint8_t>& bytes, uint16_t run, uint64_t position, uint32_t count);
// The run that the board's next start begins.
uint16_t NextStreamRun(Board& board);

// Checks what a reader received against what the board produced, buffer after buffer: every
// word should be the stream's next. Words that come from elsewhere in the stream are located by
// their content (16 consecutive words suffice): a run ahead of the expected position counts the
// words it skipped as lost; a run behind it counts as reordered while words are missing (it came
// late), else as duplicated. Words that name no place in the run's stream (words of another
// run among them) count as unplaced.
class StreamChecker {
 public:
  // Words needed to locate a run of the stream by its content.
  static constexpr std::size_t kLocateWords = 16;

  // `run`: the run whose words are expected; `first`: the position of the first word expected.
  explicit StreamChecker(uint16_t run, uint64_t first = 0) : run_(run), next_(first), continued_(first) {}

  void Check(const uint16_t* words, std::size_t count);

  uint64_t received() const { return received_; }
  uint64_t lost() const { return lost_; }
  uint64_t duplicated() const { return duplicated_; }
  uint64_t reordered() const { return reordered_; }
  // Words that name no place of the run's stream, or that could not be located before the
  // stream ended (fewer than 16 words after a jump).
  uint64_t unplaced() const { return unplaced_ + pendingCount_; }
  // The position of the next word expected: after an intact stream, the words received.
  uint64_t next() const { return next_; }
  bool Intact() const { return lost_ == 0 && duplicated_ == 0 && reordered_ == 0 && unplaced() == 0; }

 private:
  // Consumes words from the front of `words`; returns how many. Fewer than `count` only when
  // the rest must wait for more words to be located. `atEnd`: no word of this call follows.
  std::size_t Consume(const uint16_t* words, std::size_t count, bool atEnd);
  // The position of the 16 words at `words`, when they are consecutive words of the run.
  std::optional<uint64_t> Locate(const uint16_t* words);
  // How many leading words of `words` are the stream's from `position` on.
  std::size_t Matching(const uint16_t* words, std::size_t count, uint64_t position);
  // Accounts `count` consecutive words of the stream from `position` on.
  void Place(uint64_t position, uint64_t count);

  uint16_t run_;
  uint64_t next_ = 0;
  uint64_t continued_ = 0;  // the position after the last words placed
  uint64_t received_ = 0;
  uint64_t lost_ = 0;
  uint64_t duplicated_ = 0;
  uint64_t reordered_ = 0;
  uint64_t unplaced_ = 0;
  // Words after a jump, waiting for enough words to be located.
  uint16_t pending_[2 * kLocateWords] = {};
  std::size_t pendingCount_ = 0;
  // The block last compared against, made once per block.
  uint64_t block_ = ~uint64_t{0};
  uint16_t blockWords_[kStreamBlockWords] = {};
};

// Paces the stream at `bytesPerSecond` from now on (0: as fast as it is read).
void PaceStream(Board& board, uint64_t bytesPerSecond);
// Step mode on or off. In step mode every read waits until ReleaseStreamReads lets it go.
void StepStream(Board& board, bool on);
void ReleaseStreamReads(Board& board, uint64_t count);

// One of the next transfers of the stream, as ScriptStreamTransfers makes it.
struct StreamTransfer {
  enum class Kind {
    Full,   // the whole buffer asked for
    Short,  // `amount` bytes fewer; they come first in the next transfer, which brings no more
    Zero,   // no bytes (a zero-length packet); the next transfer brings them
    Fail,   // fails with the error `amount`
    Stall,  // held until Board::ReleaseStalls(), a cancel or an unplug
  };
  Kind kind = Kind::Full;
  uint32_t amount = 0;
};
// The next bulk reads of pipe 0x86, in order (the bus's faults; call it with no other fault on
// the pipe injected, and before the reads it describes).
void ScriptStreamTransfers(Board& board, std::span<const StreamTransfer> transfers);

// ---- between the converter's files (board_adc.cpp and board_adc_stream.cpp), board lock held

// 0xBC OUT with a command word of the stream; false for a word the stream does not know.
bool StreamCommand(Board& board, AnalogInput& adc, uint32_t command);
// 0xBC IN: the bytes the board still holds.
Reply StreamBytesLeft(Board& board, const Setup& setup);
// 0xC5: the clocked start.
Reply ClockedStart(Board& board, const Setup& setup, std::span<const uint8_t> out);
// Pipe 0x86 while the stream runs: appends the next transfer's bytes (or none yet). False when
// the stream does not run, and the pipe is the capture's.
bool DeliverStream(Board& board, AnalogInput& adc, std::vector<uint8_t>& queue, uint32_t wanted);
// The same straight into a reader's buffer (InFill): the bytes written, 0 when none are due
// yet; nothing when the stream does not run.
std::optional<uint32_t> FillStream(Board& board, AnalogInput& adc, std::span<uint8_t> into);

}  // namespace vortaq::sim
