// Analog-output streaming: the stream clock, frames encoded and cut into blocks, the worker that
// writes them and starts the output, the close protocol and its end marks, the one-shot output,
// and the same calls on the board whose analog output runs over the digital stream. What reached
// the board is read from its pipe log and played back per channel.
#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dac_fixture.h"
#include "oscillator.h"
#include "platform/sim/board_dio.h"

namespace vortaq::test {
namespace {

using sim::Fault;
using sim::LogEntry;
using namespace std::chrono_literals;

constexpr uint32_t kBlock = 8192;
constexpr uint32_t kPointsPerBlock = kBlock / 2;  // with one channel per point

class DacStreamTest : public DacTest {
 protected:
  // Opens the stream at 1 kHz.
  void OpenStream() {
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
  }

  // One block's worth of one-channel points whose values count on from `first`.
  static Words Ramp(std::size_t n, uint16_t first = 0) {
    Words words(n);
    for (std::size_t i = 0; i < n; ++i) words[i] = static_cast<uint16_t>((first + i) & 0x0FFF);
    return words;
  }

  // One-channel words queued in frames of `framePoints` points (the last one what is left).
  static void QueueOneChannel(const Words& words, std::size_t framePoints = kPointsPerBlock) {
    for (std::size_t at = 0; at < words.size(); at += framePoints) {
      const auto n = static_cast<uint32_t>(std::min(framePoints, words.size() - at));
      ASSERT_EQ(DACOutputFrame(0, n, words.data() + at), 0u) << at;
    }
  }

  static std::vector<uint16_t> Requests(sim::Board& board, uint8_t request) {
    std::vector<uint16_t> values;
    for (const LogEntry& e : Controls(board, request)) values.push_back(e.setup.value);
    return values;
  }

  static std::size_t Starts(sim::Board& board) {
    const auto values = Requests(board, 0xB0);
    return static_cast<std::size_t>(std::count(values.begin(), values.end(), 1));
  }
};

// ---- the clock

TEST_F(DacStreamTest, ClockDivisorsAndTheClocksWrittenBack) {
  struct Case {
    double hz;
    uint16_t divisor;
  };
  const Case cases[] = {
      {1000, 12000},
      {7000, 1714},          // 12 MHz / 1714 = 7001.166...
      {4.8e6, 2},            // 2.5: the tie goes to the even divisor
      {8e6, 2},              // 1.5 likewise
      {12e6, 1},
      {16e6, 1},             // 0.75 rounds to 1
      {183.1087, 65535},     // the slowest clock
  };
  auto board = Open(kStreamBoard);
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.hz << " Hz, rounding mode " << mode);
      const double obtained = 12e6 / c.divisor;
      board->ClearLog();
      double hz = c.hz;
      std::fesetround(mode);
      const uint32_t status = DACOutputSetClock(0, &hz);
      const int modeAfter = std::fegetround();
      std::fesetround(FE_TONEAREST);
      ASSERT_EQ(status, 0u);
      EXPECT_EQ(modeAfter, mode) << "the caller's rounding mode comes back";
      EXPECT_EQ(hz, obtained);
      EXPECT_EQ(Dev(0).CtrDivisor, c.divisor);
      const auto log = Controls(*board);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].setup.request, 0xB2);
      EXPECT_EQ(log[0].setup.value, 0);
      EXPECT_EQ(log[0].setup.index, c.divisor);
      EXPECT_EQ(Outputs(*board, [](sim::AnalogOutputs& a) { return a.divisor; }), c.divisor);
    }
  }
}

// A clock the 16-bit divisor cannot make is refused before anything is sent, at open, at a
// clock change and by the one-shot output, and the caller's value is left alone.
TEST_F(DacStreamTest, ClocksWithoutADivisorAreRefused) {
  const double bad[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::denorm_min(), 183.0, 24e6, 1e9};
  auto board = Open(kStreamBoard);
  const uint16_t samples[4] = {};
  for (double value : bad) {
    SCOPED_TRACE(value);
    double hz = value;
    EXPECT_EQ(DACOutputOpen(0, &hz), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DACOutputSetClock(0, &hz), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DACOutputProcess(0, &hz, 4, samples), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(std::memcmp(&hz, &value, sizeof hz), 0);
  }
  EXPECT_EQ(DACOutputOpen(0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DACOutputSetClock(0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DACOutputProcess(0, nullptr, 4, samples), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(board->Log().empty());
  EXPECT_FALSE(Dev(0).bDACOpen);
  EXPECT_EQ(Dev(0).WorkerThread, nullptr);
}

// ---- open

TEST_F(DacStreamTest, OpenResetsSetsUpAndClocksTheBoard) {
  auto board = Open(kStreamBoard);
  double hz = 7000;
  ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
  EXPECT_EQ(hz, 12e6 / 1714);
  const auto log = Controls(*board);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].setup.request, 0xB0);
  EXPECT_EQ(log[0].setup.value, 0x80);
  EXPECT_EQ(log[1].setup.request, 0xB1);
  EXPECT_EQ(log[2].setup.request, 0xB2);
  EXPECT_EQ(log[2].setup.index, 1714);
  EXPECT_TRUE(Dev(0).bDACOpen);

  // Open (under both names) refuses a stream that is open; nothing more is sent.
  EXPECT_EQ(DACOutputOpen(0, &hz), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(DACOutputOpenNoClear(0, &hz), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(Controls(*board).size(), 3u);
  EXPECT_EQ(DACOutputClose(0, 0), 0u);

  board->ClearLog();
  hz = 1000;
  ASSERT_EQ(DACOutputOpenNoClear(0, &hz), 0u);
  EXPECT_EQ(Requests(*board, 0xB2), std::vector<uint16_t>{0});
  EXPECT_EQ(Controls(*board, 0xB2)[0].setup.index, 12000);
  EXPECT_EQ(DACOutputClose(0, 0), 0u);
}

TEST_F(DacStreamTest, AFailedOpenRequestLeavesNoStream) {
  auto board = Open(kStreamBoard);
  board->InjectFault({.match = {.request = 0xB1}, .error = 31});
  double hz = 1000;
  EXPECT_EQ(DACOutputOpen(0, &hz), 31u);
  EXPECT_EQ(Requests(*board, 0xB2).size(), 0u) << "nothing after the failing request";
  EXPECT_EQ(hz, 1000);
  EXPECT_FALSE(Dev(0).bDACOpen);
  EXPECT_EQ(Dev(0).WorkerThread, nullptr);
  EXPECT_EQ(DACOutputClose(0, 0), ERROR_FILE_NOT_FOUND);
  OpenStream();
  EXPECT_EQ(DACOutputClose(0, 0), 0u);
}

TEST_F(DacStreamTest, BoardsWithoutTheStreamAnswer1349) {
  for (uint16_t pid : {kPlainOutputs, kNoOutputs, kCalibrated}) {
    SCOPED_TRACE(pid);
    auto board = Reopen(pid);
    double hz = 1000;
    const uint16_t words[1] = {};
    EXPECT_EQ(DACOutputOpen(0, &hz), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DACOutputSetCount(0, 1), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DACOutputFrame(0, 1, words), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DACOutputFrameRaw(0, 1, words), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DACOutputStart(0), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DACOutputSetInterlock(0, 1), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DACOutputSetClock(0, &hz), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DACOutputClose(0, 0), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DACOutputCloseNoEnd(0, 0), ERROR_BAD_TOKEN_TYPE);
    EXPECT_EQ(DACOutputProcess(0, &hz, 1, words), ERROR_BAD_TOKEN_TYPE);
    EXPECT_TRUE(board->Log().empty());
  }
  EXPECT_EQ(DACOutputAbort(0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(DACOutputStatus(7), ERROR_NOT_SUPPORTED);
}

// ---- frames

TEST_F(DacStreamTest, FrameArgumentsAndState) {
  auto board = Open(kStreamBoard);
  const Words words(6401 * 8, 0);
  EXPECT_EQ(DACOutputFrame(0, 1, words.data()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DACOutputFrameRaw(0, 1, words.data()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DACOutputSetCount(0, 1), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DACOutputStart(0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DACOutputSetInterlock(0, 1), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DACOutputCloseNoEnd(0, 0), ERROR_FILE_NOT_FOUND);
  OpenStream();
  for (auto frame : {DACOutputFrame, DACOutputFrameRaw}) {
    EXPECT_EQ(frame(0, 0, words.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(frame(0, 1, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(frame(0, 6401, words.data()), ERROR_OUTOFMEMORY);
    ProtectedPage page;
    EXPECT_EQ(frame(0, 1, static_cast<const uint16_t*>(page.get())), ERROR_NOACCESS);
  }
  EXPECT_EQ(DACOutputSetCount(0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DACOutputSetCount(0, 9), ERROR_OUTOFMEMORY);
  EXPECT_EQ(Dev(0).DACsUsed, 5);
  EXPECT_EQ(DACOutputSetCount(0, 8), 0u);
  EXPECT_EQ(DACOutputFrame(0, 6400, words.data()), 0u);  // 6400 x 8 words: 12 blocks and a half
  EXPECT_EQ(Dev(0).PendingDACData.size(), 6400u * 8 * 2 % kBlock);

  EXPECT_EQ(DACOutputSetInterlock(0, 7), 0u);
  EXPECT_EQ(DACOutputSetInterlock(0, 0), 0u);
  EXPECT_EQ(Outputs(*board, [](sim::AnalogOutputs& a) { return a.interlock; }), false);
  EXPECT_EQ(DACOutputClose(0, 0), 0u);
  const auto controls = Requests(*board, 0xB0);
  EXPECT_EQ(controls, (std::vector<uint16_t>{0x80, 0x20, 0x00}));
  EXPECT_EQ(Received(*board).size(), 6400u * 8 * 2);
}

// Values are masked to 12 bits, the last channel of every point carries bit 13 and the last
// word of the frame bit 14; the caller's frame is left as it was.
TEST_F(DacStreamTest, FramesAreEncodedPointByPoint) {
  struct Case {
    uint32_t channels, points;
    Words in, wire;  // on the wire after the close, whose end mark sets bit 15 of the last word
  };
  const Case cases[] = {
      {3, 2, Words(6, 0xFFFF), {0x0FFF, 0x0FFF, 0x2FFF, 0x0FFF, 0x0FFF, 0xEFFF}},
      {1, 3, {0x1001, 0xF002, 0x0003}, {0x2001, 0x2002, 0xE003}},
      {2, 2, {1, 2, 3, 4}, {0x0001, 0x2002, 0x0003, 0xE004}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    auto board = Reopen(kStreamBoard);
    OpenStream();
    ASSERT_EQ(DACOutputSetCount(0, c.channels), 0u);
    const Words in = c.in;
    ASSERT_EQ(DACOutputFrame(0, c.points, in.data()), 0u);
    EXPECT_EQ(in, c.in);
    ASSERT_EQ(DACOutputClose(0, 0), 0u);
    EXPECT_EQ(Received(*board), AsBytes(c.wire));
  }
}

TEST_F(DacStreamTest, RawFramesGoOutUnchanged) {
  auto board = Open(kStreamBoard);
  OpenStream();
  ASSERT_EQ(DACOutputSetCount(0, 2), 0u);
  const Words words = {0xFFFF, 0x1234, 0x8001, 0x2000};
  ASSERT_EQ(DACOutputFrameRaw(0, 2, words.data()), 0u);
  ASSERT_EQ(DACOutputCloseNoEnd(0, 0), 0u);
  EXPECT_EQ(Received(*board), AsBytes(words));
}

// Frames join the pending bytes; whole blocks go out, the rest waits for the next frame.
TEST_F(DacStreamTest, PendingBytesCarryOverFromFrameToFrame) {
  auto board = Open(kStreamBoard);
  OpenStream();
  std::vector<Words> frames;
  for (uint16_t f = 0; f < 3; ++f) {
    frames.push_back(Ramp(5000, static_cast<uint16_t>(f * 1000)));  // 1000 points of 5 channels
    ASSERT_EQ(DACOutputFrame(0, 1000, frames.back().data()), 0u);
    EXPECT_EQ(Dev(0).PendingDACData.size(), 1808u * (f + 1));
  }
  ASSERT_EQ(DACOutputClose(0, 0), 0u);
  EXPECT_EQ(WriteSizes(*board), (std::vector<uint32_t>{kBlock, kBlock, kBlock, 5424}));
  const sim::DACPlayback play = sim::PlayDACStream(Received(*board));
  ASSERT_EQ(play.channels.size(), 5u);
  EXPECT_EQ(play.points, 3000u);
  EXPECT_EQ(play.frames, 3u);
  EXPECT_TRUE(play.endsWithEndMark);
  EXPECT_EQ(play.endMarks, 1u);
  for (std::size_t ch = 0; ch < 5; ++ch) {
    Words expected;
    for (const Words& frame : frames)
      for (std::size_t p = 0; p < 1000; ++p) expected.push_back(frame[5 * p + ch]);
    EXPECT_EQ(play.channels[ch], expected) << "channel " << ch;
  }
}

// ---- the close protocol

TEST_F(DacStreamTest, CloseEndMarksAndPendingBytes) {
  struct Case {
    const char* what;
    uint32_t points;  // one-channel points queued before the close
    bool endMark;
    std::vector<uint32_t> writes;
  };
  const Case cases[] = {
      {"nothing queued, end mark: the lone word 0xE000", 0, true, {2}},
      {"nothing queued, no end mark: nothing", 0, false, {}},
      {"pending only, end mark on its last word", 500, true, {1000}},
      {"pending only, no end mark", 500, false, {1000}},
      {"blocks and pending, end mark on the pending tail", kPointsPerBlock + 500, true, {kBlock, 1000}},
      {"whole blocks only, no end mark: nothing appended", kPointsPerBlock, false, {kBlock}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto board = Reopen(kStreamBoard);
    OpenStream();
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    const Words words = Ramp(c.points);
    Words wire;
    for (const uint16_t w : words) wire.push_back(w | 0x2000);
    if (c.points != 0) {
      wire.back() |= 0x4000;
      ASSERT_EQ(DACOutputFrame(0, c.points, words.data()), 0u);
    }
    if (c.endMark) {
      if (wire.empty())
        wire.push_back(0xE000);
      else
        wire.back() |= 0x8000;
    }
    ASSERT_EQ(c.endMark ? DACOutputClose(0, 0) : DACOutputCloseNoEnd(0, 0), 0u);
    EXPECT_EQ(WriteSizes(*board), c.writes);
    EXPECT_EQ(Received(*board), AsBytes(wire));
    EXPECT_FALSE(Dev(0).bDACOpen);
    EXPECT_FALSE(Dev(0).bDACClosing);
    EXPECT_EQ(Dev(0).WorkerThread, nullptr);
    EXPECT_TRUE(Dev(0).PendingDACData.empty());
  }
}

// Whole blocks still queued and nothing pending: the end mark goes on the last word of the
// newest block. The worker is held on its first block until the close has marked.
TEST_F(DacStreamTest, CloseMarksTheNewestQueuedBlock) {
  auto board = Open(kStreamBoard);
  OpenStream();
  ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
  board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Stall});
  const Words first = Ramp(kPointsPerBlock), second = Ramp(kPointsPerBlock, 7);
  ASSERT_EQ(DACOutputFrame(0, kPointsPerBlock, first.data()), 0u);
  ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; }));
  ASSERT_EQ(DACOutputFrame(0, kPointsPerBlock, second.data()), 0u);
  auto close = std::async(std::launch::async, [] { return DACOutputClose(0, 0); });
  ASSERT_TRUE(Eventually([&] { return Dev(0).bDACClosing.load(); }));
  EXPECT_EQ(close.wait_for(0s), std::future_status::timeout) << "the close waits for the worker";
  board->ReleaseStalls();
  ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(close.get(), 0u);
  EXPECT_EQ(WriteSizes(*board), (std::vector<uint32_t>{kBlock, kBlock}));
  const sim::DACPlayback play = sim::PlayDACStream(Received(*board));
  EXPECT_EQ(play.frames, 2u);
  EXPECT_EQ(play.endMarks, 1u);
  EXPECT_TRUE(play.endsWithEndMark);
  Words all = first;
  all.insert(all.end(), second.begin(), second.end());
  ASSERT_EQ(play.channels.size(), 1u);
  EXPECT_EQ(play.channels[0], all);
}

// A slow board: the close returns only after every block and the marked tail have arrived, in
// order.
TEST_F(DacStreamTest, CloseReturnsOnlyWhenEverythingHasArrived) {
  auto board = Open(kStreamBoard);
  Outputs(*board, [](sim::AnalogOutputs& a) { a.writeDelay = 3ms; });
  OpenStream();
  ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
  const Words words = Ramp(10 * kPointsPerBlock + 300, 5);
  QueueOneChannel(words, 2000);
  ASSERT_EQ(DACOutputClose(0, 0), 0u);
  std::vector<uint32_t> writes(10, kBlock);
  writes.push_back(600);
  EXPECT_EQ(WriteSizes(*board), writes);
  const sim::DACPlayback play = sim::PlayDACStream(Received(*board));
  ASSERT_EQ(play.channels.size(), 1u);
  EXPECT_EQ(play.channels[0], words);
  EXPECT_TRUE(play.endsWithEndMark);
  EXPECT_EQ(Starts(*board), 0u) << "less than 160 KiB: never started by the library";
}

// ---- the automatic start

// The worker starts the output once 160 KiB have been written, exactly once. The board keeps at
// most 21 blocks until it plays, so the 30 blocks arrive only because of that start.
TEST_F(DacStreamTest, TheOutputStartsByItselfAfter160KiB) {
  auto board = Open(kStreamBoard);
  Outputs(*board, [](sim::AnalogOutputs& a) { a.capacity = 21 * kBlock; });
  OpenStream();
  ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
  const Words words = Ramp(30 * kPointsPerBlock + 1);
  QueueOneChannel(words);
  ASSERT_TRUE(Eventually([&] { return Outputs(*board, [](sim::AnalogOutputs& a) { return a.started; }); }));
  EXPECT_EQ(DACOutputStart(0), ERROR_ALREADY_EXISTS);
  ASSERT_EQ(DACOutputClose(0, 0), 0u);
  EXPECT_EQ(Starts(*board), 1u);
  EXPECT_EQ(Outputs(*board, [](sim::AnalogOutputs& a) { return a.startedAt; }), std::optional<std::size_t>(163840));
  const sim::DACPlayback play = sim::PlayDACStream(Received(*board));
  ASSERT_EQ(play.channels.size(), 1u);
  EXPECT_EQ(play.channels[0], words);
  EXPECT_FALSE(Dev(0).bDACStarted) << "the worker's end clears the started state";
}

TEST_F(DacStreamTest, AStartByTheApplicationIsNotRepeated) {
  auto board = Open(kStreamBoard);
  OpenStream();
  ASSERT_EQ(DACOutputStart(0), 0u);
  EXPECT_EQ(DACOutputStart(0), ERROR_ALREADY_EXISTS);
  ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
  QueueOneChannel(Ramp(25 * kPointsPerBlock));
  EXPECT_EQ(DACOutputClose(0, 0), 0u) << "the worker's 183 is no failure";
  EXPECT_EQ(Starts(*board), 1u);
  EXPECT_EQ(Outputs(*board, [](sim::AnalogOutputs& a) { return a.startedAt; }), std::optional<std::size_t>(0));
}

// The application's start and the worker's own meet: the board is started once.
TEST_F(DacStreamTest, TheApplicationsStartAndTheWorkersRace) {
  for (int round = 0; round < 5; ++round) {
    auto board = Reopen(kStreamBoard);
    OpenStream();
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    QueueOneChannel(Ramp(20 * kPointsPerBlock + 1));
    uint32_t status = 0;
    std::size_t accepted = 0;
    while ((status = DACOutputStart(0)) == 0) ++accepted;
    EXPECT_EQ(status, ERROR_ALREADY_EXISTS);
    EXPECT_LE(accepted, 1u);
    ASSERT_EQ(DACOutputClose(0, 0), 0u);
    EXPECT_EQ(Starts(*board), 1u);
  }
}

// ---- back-pressure and failures

// With the worker held on its first block, frames queue up to 33 blocks; then 21.
TEST_F(DacStreamTest, AFullQueueAnswers21) {
  auto board = Open(kStreamBoard);
  OpenStream();
  ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
  board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Stall});
  const Words words = Ramp(35 * kPointsPerBlock);
  auto frame = [&](uint32_t b) { return DACOutputFrame(0, kPointsPerBlock, words.data() + b * kPointsPerBlock); };
  ASSERT_EQ(frame(0), 0u);
  ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; }));
  for (uint32_t b = 1; b <= 33; ++b) ASSERT_EQ(frame(b), 0u) << b;
  EXPECT_EQ(frame(34), ERROR_NOT_READY);
  EXPECT_EQ(frame(34), ERROR_NOT_READY);
  board->ReleaseStalls();
  ASSERT_EQ(DACOutputCloseNoEnd(0, 0), 0u);
  const sim::DACPlayback play = sim::PlayDACStream(Received(*board));
  ASSERT_EQ(play.channels.size(), 1u);
  EXPECT_EQ(play.channels[0], Words(words.begin(), words.begin() + 34 * kPointsPerBlock));
}

// A write the worker could not complete is not lost: the close answers the first failure, and
// the blocks after it still go out.
TEST_F(DacStreamTest, TheCloseAnswersTheWorkersFirstFailure) {
  struct Case {
    const char* what;
    std::optional<Fault> fault;
    std::size_t capacity;
    uint32_t status;
    std::vector<uint32_t> writes;  // what arrived: three blocks, then the 2-byte tail
  };
  const Case cases[] = {
      {"failed second and third writes", Fault{.match = {.endpoint = 0x02}, .error = 31, .skip = 1, .count = 2},
       0, 31, {kBlock, 2}},
      {"a board that takes a write in part",
       Fault{.match = {.endpoint = 0x02}, .action = Fault::Action::Short, .amount = 100}, 0, ERROR_HANDLE_EOF,
       {kBlock - 100, kBlock, kBlock, 2}},
      {"a full board that never started", std::nullopt, 2 * kBlock, 121, {kBlock, kBlock}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto board = Reopen(kStreamBoard);
    Outputs(*board, [&](sim::AnalogOutputs& a) { a.capacity = c.capacity; });
    if (c.fault) board->InjectFault(*c.fault);
    OpenStream();
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    QueueOneChannel(Ramp(3 * kPointsPerBlock + 1));
    EXPECT_EQ(DACOutputClose(0, 0), c.status);
    EXPECT_EQ(WriteSizes(*board), c.writes);
    EXPECT_FALSE(Dev(0).bDACOpen);
    OpenStream();  // the stream can be opened again
    EXPECT_EQ(DACOutputClose(0, 0), 0u);
  }
}

// A board that keeps no records (one of VORTAQ_SIM_BOARDS, or one plugged while the bus does not
// record) still holds what waits for the output's start, so once full it refuses the write that
// would overfill it (121) as a recording board does; once it plays it keeps nothing of what it
// played.
TEST_F(DacStreamTest, ABoardThatKeepsNoRecordsStillFillsUpBeforeItsStart) {
  struct Case {
    const char* what;
    bool startFirst;
    uint32_t status;
    std::size_t held;  // what the board holds at the end
  };
  const Case cases[] = {
      {"not started: two blocks fill it", false, 121, 2 * kBlock},
      {"started before the writes: it plays them", true, 0, 0},
  };
  Bus().SetRecording(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto board = Reopen(kStreamBoard);
    ASSERT_FALSE(board->Recording());
    Outputs(*board, [](sim::AnalogOutputs& a) { a.capacity = 2 * kBlock; });
    OpenStream();
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    if (c.startFirst) {
      ASSERT_EQ(DACOutputStart(0), 0u);
    }
    QueueOneChannel(Ramp(3 * kPointsPerBlock + 1));
    EXPECT_EQ(DACOutputClose(0, 0), c.status);
    EXPECT_EQ(Received(*board).size(), c.held);
  }
}

// The worker meets a board that has gone: it stops, the slot answers 1617, and once the slot is
// closed and bound again a new stream starts clean.
TEST_F(DacStreamTest, ABoardGoneUnderTheWorker) {
  auto board = Open(kStreamBoard);
  OpenStream();
  ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
  board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Stall});
  QueueOneChannel(Ramp(3 * kPointsPerBlock + 10));
  ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; }));
  Bus().Unplug(*board);
  ASSERT_TRUE(Eventually([&] { return !Dev(0).bDACOpen.load(); }));
  EXPECT_EQ(DACOutputClose(0, 0), ERROR_DEVICE_REMOVED);
  EXPECT_EQ(VORTAQ_CloseDevice(0), 0u);

  auto next = PlugAndScan(kStreamBoard);
  OpenStream();
  EXPECT_EQ(DACOutputClose(0, 0), 0u);
  EXPECT_EQ(Received(*next), (Bytes{0x00, 0xE0}));
}

// The slot lets go of a stream's worker (as an open does with a worker its closed board left)
// while the board holds the worker's write: the write is cancelled and the worker ends at once,
// its other blocks dropped, instead of waiting on a board that takes no data.
TEST_F(DacStreamTest, LettingGoOfTheWorkerCancelsTheWriteTheBoardHolds) {
  for (sim::Driver driver : {sim::Driver::CyUSB, sim::Driver::WinUSB}) {
    SCOPED_TRACE(driver == sim::Driver::CyUSB ? "CyUSB" : "WinUSB");
    auto board = Reopen(kStreamBoard, driver);
    OpenStream();
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Stall, .count = 0});
    QueueOneChannel(Ramp(3 * kPointsPerBlock));
    ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; }));
    // Stopped as a close stops it, but with the slot's handles left open: its own cancel ends
    // the write.
    auto letGo = std::async(std::launch::async, [] { StopAnalogOutputStream(0, WorkerStop::Exit); });
    ASSERT_EQ(letGo.wait_for(5s), std::future_status::ready) << "the worker waits on the board";
    EXPECT_EQ(board->StalledTransfers(), 0u);
    const auto writes = BulkOuts(*board);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].error, ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(Received(*board).empty());
    EXPECT_TRUE(Dev(0).DACData.empty());
  }
}

// The application meets a board that has gone while a stream holds pending bytes: the stream's
// state is cleared without a close, and the next open drops what the old stream left.
TEST_F(DacStreamTest, OpenDropsWhatAStreamWithoutItsCloseLeft) {
  auto board = Open(kStreamBoard);
  OpenStream();
  const Words words = Ramp(500);
  ASSERT_EQ(DACOutputFrame(0, 100, words.data()), 0u);
  ASSERT_EQ(Dev(0).PendingDACData.size(), 1000u);
  Bus().Unplug(*board);
  EXPECT_EQ(DACOutputSetInterlock(0, 1), ERROR_DEVICE_REMOVED);
  EXPECT_FALSE(Dev(0).bDACOpen);
  EXPECT_EQ(VORTAQ_CloseDevice(0), 0u);

  auto next = PlugAndScan(kStreamBoard);
  OpenStream();
  EXPECT_TRUE(Dev(0).PendingDACData.empty());
  EXPECT_EQ(DACOutputClose(0, 0), 0u);
  EXPECT_EQ(Received(*next), (Bytes{0x00, 0xE0}));
}

// A board that goes while its stream's worker waits for blocks leaves a worker no close can
// reach (the slot answers 1617, and 2 once it is bound again): it is stopped when the slot is
// closed, forgotten or reloaded, not left waiting until a next stream on the slot.
TEST_F(DacStreamTest, AWorkerItsBoardLeftBehindGoesWithTheSlot) {
  const std::pair<const char*, uint32_t (*)()> ways[] = {
      {"closed", [] { return VORTAQ_CloseDevice(0); }},
      {"forgotten", [] { return ClearDevices(); }},
      {"reloaded", [] { return VORTAQ_ReloadDeviceLinks(); }},
  };
  for (const auto& [way, forget] : ways) {
    SCOPED_TRACE(way);
    auto board = Reopen(kStreamBoard);
    OpenStream();
    Bus().Unplug(*board);
    EXPECT_EQ(DACOutputSetInterlock(0, 1), ERROR_DEVICE_REMOVED);
    ASSERT_NE(Dev(0).WorkerThread, nullptr);
    EXPECT_EQ(forget(), 0u);
    EXPECT_EQ(Dev(0).WorkerThread, nullptr);
  }
}

// Closes and rescans of the slot from another thread while the application opens, feeds and
// closes its stream: the close looks for a worker left behind while the stream calls store and
// take theirs. Transfers cut by a close fail and calls on the closed slot answer 2; every call
// still answers, and no worker is left once the stream is closed.
TEST_F(DacStreamTest, SlotClosesBesideTheStreamCalls) {
  auto board = Open(kStreamBoard);
  std::atomic<bool> done{false};
  std::thread closer([&] {
    while (!done) {
      VORTAQ_CloseDevice(0);
      GetDevices();
    }
  });
  const Words frame = Ramp(kPointsPerBlock + 100);
  for (int round = 0; round < 200; ++round) {
    double hz = 1000;
    if (DACOutputOpen(0, &hz) != 0) continue;
    DACOutputFrame(0, static_cast<uint32_t>(frame.size()), frame.data());
    DACOutputClose(0, 0);
  }
  done = true;
  closer.join();
  // A close that found the slot closed (2) left its stream open: the slot bound again, it closes.
  GetDevices();
  if (Dev(0).bDACOpen) DACOutputClose(0, 0);
  VORTAQ_CloseDevice(0);
  EXPECT_FALSE(Dev(0).bDACOpen);
  EXPECT_EQ(Dev(0).WorkerThread, nullptr);
}

// ---- the one-shot output

TEST_F(DacStreamTest, ProcessWritesChunksThenStarts) {
  auto board = Open(kStreamBoard);
  Words samples(40000);
  std::iota(samples.begin(), samples.end(), uint16_t{0});
  double hz = 7000;
  ASSERT_EQ(DACOutputProcess(0, &hz, 40000, samples.data()), 0u);
  EXPECT_EQ(hz, 12e6 / 1714);
  const auto log = board->Log();
  std::vector<std::string> steps;
  for (const LogEntry& e : log) {
    if (e.kind == LogEntry::Kind::BulkOut)
      steps.push_back("bulk " + std::to_string(e.requested));
    else
      steps.push_back(std::to_string(e.setup.request) + ":" + std::to_string(e.setup.value));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"176:128", "177:0", "178:0", "bulk 31744", "bulk 31744",
                                             "bulk 16512", "176:1"}));
  EXPECT_EQ(Received(*board), AsBytes(samples)) << "the samples go out unchanged";
  EXPECT_FALSE(Dev(0).bDACOpen);
  EXPECT_FALSE(Dev(0).bDACStarted);

  board->ClearLog();
  EXPECT_EQ(DACOutputProcess(0, &hz, 0, nullptr), 0u);
  EXPECT_EQ(WriteSizes(*board), std::vector<uint32_t>{0});
  EXPECT_EQ(Starts(*board), 1u);

  board->ClearLog();
  const Words big(0x20000);
  EXPECT_EQ(DACOutputProcess(0, &hz, 0x20000, big.data()), ERROR_OUTOFMEMORY);
  EXPECT_EQ(DACOutputProcess(0, &hz, 0x1FFFF, big.data()), 0u);
  EXPECT_EQ(Received(*board).size(), 2u * 0x1FFFF);

  OpenStream();
  EXPECT_EQ(DACOutputProcess(0, &hz, 2, big.data()), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(DACOutputClose(0, 0), 0u);
}

TEST_F(DacStreamTest, ProcessStopsAtAFailedOrShortChunk) {
  Words samples(40000, 1);
  for (Fault::Action action : {Fault::Action::Fail, Fault::Action::Short}) {
    auto board = Reopen(kStreamBoard);
    board->InjectFault({.match = {.endpoint = 0x02}, .action = action, .error = 31, .amount = 2, .skip = 1});
    double hz = 1000;
    EXPECT_EQ(DACOutputProcess(0, &hz, 40000, samples.data()),
              action == Fault::Action::Fail ? 31u : ERROR_HANDLE_EOF);
    EXPECT_EQ(BulkOuts(*board).size(), 2u);
    EXPECT_EQ(Starts(*board), 0u);
  }
}

// ---- the DAC-over-digital board

class DacOverDigitalTest : public DacStreamTest {
 protected:
  // The clock block for `hz`, which becomes the oscillator's frequency.
  static Bytes ClockBlock(double& hz) {
    uint16_t word = 0;
    EXPECT_EQ(OscWordFromHz(hz, word), 0u);
    return {0x00, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0x00, 0x00};
  }
  static Bytes Sent(sim::Board& board) {
    Bytes all;
    for (const LogEntry& e : BulkOuts(board)) all.insert(all.end(), e.data.begin(), e.data.end());
    return all;
  }
};

TEST_F(DacOverDigitalTest, TheStreamRunsOnTheDigitalWriteStream) {
  auto board = Open(kOverDigital);
  double hz = 100000;
  ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
  double expected = 100000;
  const Bytes block = ClockBlock(expected);
  EXPECT_EQ(hz, expected);
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 1u) << "opening the digital stream sends nothing";
  EXPECT_EQ(log[0].setup.request, 0xBD);
  EXPECT_EQ(log[0].data, block);
  EXPECT_TRUE(Dev(0).bDIOOpen);
  EXPECT_FALSE(Dev(0).bDIORead);
  EXPECT_EQ(DACOutputOpen(0, &hz), ERROR_TOO_MANY_OPEN_FILES);

  EXPECT_EQ(DACOutputSetCount(0, 2), ERROR_OUTOFMEMORY);
  EXPECT_EQ(DACOutputSetCount(0, 1), 0u);
  EXPECT_EQ(DACOutputStart(0), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(DACOutputSetInterlock(0, 1), ERROR_BAD_TOKEN_TYPE);

  // Frames go out at once and unchanged, with either call; any length.
  const Words a = {0xFFFF, 0x1234, 0x8000}, b(10000, 0xABCD);
  ASSERT_EQ(DACOutputFrame(0, 3, a.data()), 0u);
  ASSERT_EQ(DACOutputFrameRaw(0, 10000, b.data()), 0u);
  Bytes expect = AsBytes(a);
  const Bytes more = AsBytes(b);
  expect.insert(expect.end(), more.begin(), more.end());
  EXPECT_EQ(Sent(*board), expect);

  board->ClearLog();
  hz = 2e6;
  ASSERT_EQ(DACOutputSetClock(0, &hz), 0u);
  expected = 2e6;
  ASSERT_EQ(Controls(*board).size(), 1u);
  EXPECT_EQ(Controls(*board)[0].data, ClockBlock(expected));
  EXPECT_EQ(hz, expected);

  ASSERT_EQ(DACOutputClose(0, 0), 0u);
  EXPECT_FALSE(Dev(0).bDACOpen);
  EXPECT_FALSE(Dev(0).bDIOOpen);
  EXPECT_EQ(DACOutputClose(0, 0), ERROR_FILE_NOT_FOUND);
}

TEST_F(DacOverDigitalTest, OpenNeedsTheDigitalStreamFreeAndAClock) {
  auto board = Open(kOverDigital);
  ASSERT_EQ(DIO_StreamOpen(0, 1), 0u);
  double hz = 1000;
  EXPECT_EQ(DACOutputOpen(0, &hz), ERROR_TOO_MANY_OPEN_FILES);
  const uint16_t samples[2] = {};
  EXPECT_EQ(DACOutputProcess(0, &hz, 2, samples), ERROR_TOO_MANY_OPEN_FILES);
  ASSERT_EQ(DIO_StreamClose(0), 0u);
  for (double bad : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    hz = bad;
    EXPECT_EQ(DACOutputOpen(0, &hz), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Dev(0).bDIOOpen);
  }
  EXPECT_EQ(DACOutputOpen(0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(board->Log().empty());

  board->InjectFault({.match = {.request = 0xBD}, .error = 31});
  hz = 1000;
  EXPECT_EQ(DACOutputOpen(0, &hz), 31u);
  EXPECT_FALSE(Dev(0).bDIOOpen) << "the digital stream is closed again";
  EXPECT_FALSE(Dev(0).bDACOpen);
}

// A transfer that takes part of a frame is followed by one with the rest; one that takes less
// than a word fails the frame, closes the stream, and a new one can be opened.
TEST_F(DacOverDigitalTest, FramesTakenInPart) {
  auto board = Open(kOverDigital);
  double hz = 1000;
  ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
  Words words(100);
  std::iota(words.begin(), words.end(), uint16_t{1});
  board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Short, .amount = 60});
  ASSERT_EQ(DACOutputFrame(0, 100, words.data()), 0u);
  const auto sizes = BulkOuts(*board);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].requested, 200u);
  EXPECT_EQ(sizes[1].requested, 60u);
  EXPECT_EQ(Sent(*board), AsBytes(words));

  board->ClearLog();
  board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Short, .amount = 199});
  EXPECT_EQ(DACOutputFrame(0, 100, words.data()), ERROR_HANDLE_EOF);
  EXPECT_EQ(BulkOuts(*board).size(), 1u) << "no endless repeat";
  EXPECT_FALSE(Dev(0).bDIOOpen);
  EXPECT_FALSE(Dev(0).bDACOpen);
  EXPECT_EQ(DACOutputClose(0, 0), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
  EXPECT_EQ(DACOutputClose(0, 0), 0u);
}

TEST_F(DacOverDigitalTest, ProcessOpensClocksPlaysAndCloses) {
  auto board = Open(kOverDigital);
  Words samples(5000);
  std::iota(samples.begin(), samples.end(), uint16_t{100});
  double hz = 44100;
  ASSERT_EQ(DACOutputProcess(0, &hz, 5000, samples.data()), 0u);
  double expected = 44100;
  const Bytes block = ClockBlock(expected);
  EXPECT_EQ(hz, expected);
  ASSERT_EQ(Controls(*board).size(), 1u);
  EXPECT_EQ(Controls(*board)[0].data, block);
  EXPECT_EQ(Sent(*board), AsBytes(samples));
  EXPECT_FALSE(Dev(0).bDIOOpen);
  EXPECT_FALSE(Dev(0).bDACOpen);

  EXPECT_EQ(DACOutputProcess(0, &hz, 0, samples.data()), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Dev(0).bDIOOpen) << "closed after the refused frame";

  ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
  EXPECT_EQ(DACOutputProcess(0, &hz, 2, samples.data()), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(DACOutputClose(0, 0), 0u);
}

}  // namespace
}  // namespace vortaq::test
