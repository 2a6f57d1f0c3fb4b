// The digital stream: the oscillator word, the clock block, open and close, frames in chunks
// over the bulk pipes (with short, failed and very large transfers), the block size, the FIFO
// clears and the stream status.
#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "dio_fixture.h"
#include "oscillator.h"
#include "text.h"

namespace vortaq::test {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::Fault;
using sim::LogEntry;

constexpr uint16_t kStreamBoard = 0x800C;    // digital stream, FIFO control, SPI
constexpr uint16_t kBulkAnalog = 0x8040;     // bulk analog input, FIFO control, no digital stream
constexpr uint16_t kDACOverStream = 0x8068;  // analog output over the digital stream
constexpr uint16_t kPlainDigital = 0x8001;   // neither

// ---- the oscillator word

// The frequency the chip makes for a word as the board receives it (high byte first).
double ChipHz(uint16_t swapped) {
  const uint16_t word = Swap16(swapped);
  EXPECT_EQ(word & 3u, 0u) << "CNF bits";
  return std::ldexp(2078.0, word >> 12) / (2.0 - ((word >> 2) & 0x3FF) / 1024.0);
}

TEST(OscWordFromHz, WorkedValuesAndTheOctaveEdge) {
  struct Case {
    double hz;
    uint8_t wire[2];  // high byte first
    double back;
  };
  const Case cases[] = {
      {500, {0x00, 0x00}, 1039},
      {1039, {0x00, 0x00}, 1039},
      {1040, {0x00, 0x08}, 1040.0156402737048},
      {10000, {0x35, 0x68}, 10001.748531139836},
      {1000000, {0x9E, 0xFC}, 1000432.0146923783},
      {40000000, {0xF4, 0xC4}, 40003505.27596099},
      {50000000, {0xF4, 0xC4}, 40003505.27596099},
      // Just under 2078 x 2^OCT the DAC field would round to 1024: the next octave, DAC 0.
      {2077.5, {0x10, 0x00}, 2078},
      {4155, {0x20, 0x00}, 4156},
      {8311, {0x30, 0x00}, 8312},
      {2078.0 * 16384 - 10, {0xF0, 0x00}, 2078.0 * 16384},
      // So small that the logarithm runs off to minus infinity.
      {std::numeric_limits<double>::denorm_min(), {0x00, 0x00}, 1039},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    double hz = c.hz;
    uint16_t word = 0xFFFF;
    ASSERT_EQ(OscWordFromHz(hz, word), 0u);
    EXPECT_EQ(static_cast<uint8_t>(word), c.wire[0]);
    EXPECT_EQ(static_cast<uint8_t>(word >> 8), c.wire[1]);
    EXPECT_EQ(hz, c.back);
    EXPECT_EQ(ChipHz(word), hz);
  }
}

TEST(OscWordFromHz, FrequenciesWithoutAWordAreRefused) {
  for (double bad : {0.0, -0.0, -1.0, -1e9, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    double hz = bad;
    uint16_t word = 0x1234;
    EXPECT_EQ(OscWordFromHz(hz, word), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(std::memcmp(&hz, &bad, sizeof hz), 0);
    EXPECT_EQ(word, 0x1234);
  }
}

// Across the whole range the word sent makes exactly the frequency written back, within half
// a DAC step of the one asked for.
TEST(OscWordFromHz, TheWordMakesTheFrequencyWrittenBack) {
  for (double hz0 = 1039.0; hz0 <= 40e6; hz0 *= 1.0007) {
    double hz = hz0;
    uint16_t word = 0;
    ASSERT_EQ(OscWordFromHz(hz, word), 0u);
    ASSERT_EQ(ChipHz(word), hz) << hz0;
    ASSERT_LT(std::fabs(hz - hz0) / hz0, 5e-4) << hz0;
  }
}

// ---- the stream exports

class DioStreamTest : public DigitalBoardTest {
 protected:
  template <class F>
  static auto Stream(sim::Board& board, F&& f) {
    return With<sim::DigitalStream>(board, std::forward<F>(f));
  }
  static std::vector<uint32_t> Bulk(sim::Board& board, LogEntry::Kind kind) {
    std::vector<uint32_t> sizes;
    for (const LogEntry& e : board.Log())
      if (e.kind == kind) sizes.push_back(e.requested);
    return sizes;
  }
};

TEST_F(DioStreamTest, SetClocksSendsTheClockBlockAndWritesBack) {
  struct Case {
    double read, write;
    Bytes block;
    double readBack, writeBack;
  };
  const Case cases[] = {
      {0, 1e6, {0x02, 0x9E, 0xFC, 0x00, 0x00}, 0, 1000432.0146923783},
      {10000, 0, {0x01, 0x00, 0x00, 0x35, 0x68}, 10001.748531139836, 0},
      {5e7, 1040, {0x00, 0x00, 0x08, 0xF4, 0xC4}, 40003505.27596099, 1040.0156402737048},
      {0, 0, {0x03, 0x00, 0x00, 0x00, 0x00}, 0, 0},
  };
  auto board = Open(kStreamBoard);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    board->ClearLog();
    double read = c.read, write = c.write;
    EXPECT_EQ(DIO_StreamSetClocks(0, &read, &write), 0u);
    EXPECT_EQ(read, c.readBack);
    EXPECT_EQ(write, c.writeBack);
    auto log = Controls(*board);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.request, 0xBD);
    EXPECT_EQ(log[0].setup.value, 0);
    EXPECT_EQ(log[0].setup.index, 0);
    EXPECT_EQ(log[0].data, c.block);
  }
}

// The words and the frequencies written back do not depend on the rounding mode the caller set
// (the DAC field rounds half to even), and the caller's mode is left as it was.
TEST_F(DioStreamTest, SetClocksIsTheSameInEveryRoundingMode) {
  auto board = Open(kStreamBoard);
  for (int mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    for (auto [hz, wire] : {std::pair{1e6, Bytes{0x9E, 0xFC}}, std::pair{1e4, Bytes{0x35, 0x68}},
                            std::pair{44100.0, Bytes{0x57, 0xE0}}}) {
      SCOPED_TRACE(hz);
      board->ClearLog();
      double read = hz, write = 0;
      std::fesetround(mode);
      const uint32_t status = DIO_StreamSetClocks(0, &read, &write);
      const int after = std::fegetround();
      std::fesetround(FE_TONEAREST);
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(after, mode);
      double expected = hz;
      uint16_t word = 0;
      ASSERT_EQ(OscWordFromHz(expected, word), 0u);
      EXPECT_EQ(read, expected);
      auto log = Controls(*board, 0xBD);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(Bytes(log[0].data.begin() + 3, log[0].data.end()), wire);
    }
  }
}

// A frequency without a word answers 87 before either value is written back or anything sent.
TEST_F(DioStreamTest, SetClocksRefusesBadFrequencies) {
  auto board = Open(kStreamBoard);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [r, w] : {std::pair{-1.0, 1e6}, std::pair{1e6, -1.0}, std::pair{nan, 1e6}, std::pair{1e6, inf}}) {
    SCOPED_TRACE(std::to_string(r) + " " + std::to_string(w));
    double read = r, write = w;
    EXPECT_EQ(DIO_StreamSetClocks(0, &read, &write), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(std::memcmp(&read, &r, sizeof r), 0);
    EXPECT_EQ(std::memcmp(&write, &w, sizeof w), 0);
  }
  ProtectedPage page;
  double hz = 1e6;
  EXPECT_EQ(DIO_StreamSetClocks(0, static_cast<double*>(page.get()), &hz), ERROR_INTERNAL_ERROR);
  EXPECT_EQ(hz, 1e6);
  EXPECT_TRUE(board->Log().empty());
}

TEST_F(DioStreamTest, OpenAndClose) {
  auto board = Open(kStreamBoard);
  EXPECT_EQ(DIO_StreamOpen(0, 7), 0u);
  EXPECT_EQ(DIO_StreamOpen(0, 0), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(DIO_StreamClose(0), 0u);
  EXPECT_EQ(DIO_StreamClose(0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DIO_StreamOpen(0, 0), 0u);
  EXPECT_EQ(DIO_StreamClose(0), 0u);
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 2u) << "only the opens reach the board";
  EXPECT_EQ(log[0].setup.request, 0xBC);
  EXPECT_EQ(log[1].setup.request, 0xBB);
  for (const auto& e : log) {
    EXPECT_EQ(e.setup.requestType, 0x40);
    EXPECT_EQ(e.setup.value, 0);
    EXPECT_EQ(e.setup.index, 0);
    EXPECT_EQ(e.setup.length, 0);
  }

  // A refused open leaves the stream closed, with the direction already taken.
  board->InjectFault({.match = {.request = 0xBC}, .action = Fault::Action::Fail, .error = 31});
  EXPECT_EQ(DIO_StreamOpen(0, 1), ERROR_GEN_FAILURE);
  EXPECT_FALSE(Dev(0).bDIOOpen);
  EXPECT_TRUE(Dev(0).bDIORead);
  uint16_t point = 0;
  uint32_t bytes = 99;
  EXPECT_EQ(DIO_StreamFrame(0, 1, &point, &bytes), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(DioStreamTest, AnalogOutputOverTheStreamOpensWithoutARequest) {
  auto board = Open(kDACOverStream);
  EXPECT_EQ(DIO_StreamOpen(0, 0), 0u);
  EXPECT_TRUE(Dev(0).bDIOOpen);
  EXPECT_TRUE(board->Log().empty());
  uint16_t points[3] = {1, 2, 3};
  uint32_t bytes = 0;
  EXPECT_EQ(DIO_StreamFrame(0, 3, points, &bytes), 0u);
  EXPECT_EQ(bytes, 6u);
  EXPECT_EQ(DIO_StreamClose(0), 0u);
}

TEST_F(DioStreamTest, MissingFeature) {
  auto board = Open(kPlainDigital);
  double hz = 1e6;
  uint16_t point = 0;
  uint32_t value = 0;
  EXPECT_EQ(DIO_StreamOpen(0, 0), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(DIO_StreamClose(0), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(DIO_StreamFrame(0, 1, &point, &value), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(DIO_StreamFrame(0, 0, nullptr, &value), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(DIO_StreamSetClocks(0, &hz, &hz), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(VORTAQ_ClearFIFO(0, 99), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(VORTAQ_GetStreamStatus(0, nullptr), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(VORTAQ_SetStreamingBlockSize(0, 0), ERROR_BAD_TOKEN_TYPE);
  EXPECT_TRUE(board->Log().empty());
}

// 16-bit points a test writes: distinct enough that a chunk sent from the wrong place shows.
std::vector<uint16_t> Frame(std::size_t points) {
  std::vector<uint16_t> frame(points);
  for (std::size_t i = 0; i < points; ++i) frame[i] = static_cast<uint16_t>(i * 7919u + (i >> 16));
  return frame;
}

uint64_t HashOf(const std::vector<uint16_t>& frame, std::size_t points) {
  sim::StreamHash hash;
  hash.Add({reinterpret_cast<const uint8_t*>(frame.data()), points * 2});
  return hash.Value();
}

// Frames cut into chunks of the block size, written and read, byte counts and data checked.
TEST_F(DioStreamTest, FramesMoveInChunksOfTheBlockSize) {
  struct Case {
    std::optional<uint32_t> block;  // unset: the size after every open, 0x7C00 points
    uint32_t points;
    std::vector<uint32_t> chunks;  // bytes
  };
  const Case cases[] = {
      {std::nullopt, 0x7C00, {0xF800}},
      {std::nullopt, 0x7C01, {0xF800, 2}},
      {std::nullopt, 1, {2}},
      {256, 1000, {512, 512, 512, 464}},
      {256, 512, {512, 512}},
      {256, 513, {512, 512, 2}},
  };
  for (bool reading : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reading ? "read " : "write ") + std::to_string(c.points));
      auto board = Reopen(kStreamBoard);
      if (c.block) {
        ASSERT_EQ(VORTAQ_SetStreamingBlockSize(0, *c.block), 0u);
      }
      ASSERT_EQ(DIO_StreamOpen(0, reading), 0u);
      std::vector<uint16_t> frame = reading ? std::vector<uint16_t>(c.points, 0xEEEE) : Frame(c.points);
      uint32_t bytes = 0;
      EXPECT_EQ(DIO_StreamFrame(0, c.points, frame.data(), &bytes), 0u);
      EXPECT_EQ(bytes, 2 * c.points);
      if (reading) {
        EXPECT_EQ(Bulk(*board, LogEntry::Kind::BulkIn), c.chunks);
        for (uint32_t k = 0; k < c.points; ++k) ASSERT_EQ(frame[k], sim::StreamPatternPoint(k)) << "point " << k;
      } else {
        EXPECT_EQ(Bulk(*board, LogEntry::Kind::BulkOut), c.chunks);
        EXPECT_EQ(Stream(*board, [](sim::DigitalStream& s) { return s.written.Value(); }), HashOf(frame, c.points));
      }
      for (const LogEntry& e : board->Log())
        if (e.kind != LogEntry::Kind::Control) {
          EXPECT_EQ(e.endpoint, reading ? 0x86 : 0x02);
        }
      EXPECT_EQ(DIO_StreamClose(0), 0u);
    }
  }
}

// A short or failed chunk ends the frame with 38 (a failed last chunk with its own status); the
// byte count holds what moved. A short last chunk is not an error: the count tells the caller
// to send the rest.
TEST_F(DioStreamTest, ShortAndFailedChunks) {
  struct Case {
    std::string name;
    uint32_t block, points;
    Fault fault;
    uint32_t status, bytes;
    std::vector<uint32_t> chunks;  // bytes asked of each transfer
  };
  const Case cases[] = {
      {"short first chunk", 0x7C00, 0x7C01, {.action = Fault::Action::Short, .amount = 0xF800 - 100},
       ERROR_HANDLE_EOF, 100, {0xF800}},
      {"short middle chunk", 256, 1000, {.action = Fault::Action::Short, .amount = 2, .skip = 1}, ERROR_HANDLE_EOF,
       1022, {512, 512}},
      {"failed second chunk", 256, 600, {.action = Fault::Action::Fail, .error = 31, .skip = 1}, ERROR_HANDLE_EOF,
       512, {512, 512}},
      {"failed first chunk", 256, 600, {.action = Fault::Action::Fail, .error = 121}, ERROR_HANDLE_EOF, 0, {512}},
      {"failed last chunk", 256, 600, {.action = Fault::Action::Fail, .error = 31, .skip = 2}, ERROR_GEN_FAILURE,
       1024, {512, 512, 176}},
      {"short last chunk", 256, 600, {.action = Fault::Action::Short, .amount = 10, .skip = 2}, 0, 1190,
       {512, 512, 176}},
      {"board gone", 256, 600, {.action = Fault::Action::Fail, .error = 1167, .skip = 1}, ERROR_HANDLE_EOF, 512,
       {512, 512}},
      {"board gone at the last chunk", 256, 600, {.action = Fault::Action::Fail, .error = 1167, .skip = 2},
       ERROR_DEVICE_REMOVED, 1024, {512, 512, 176}},
  };
  for (bool reading : {false, true}) {
    for (Case c : cases) {
      SCOPED_TRACE(std::string(reading ? "read: " : "write: ") + c.name);
      auto board = Reopen(kStreamBoard);
      ASSERT_EQ(VORTAQ_SetStreamingBlockSize(0, c.block), 0u);
      ASSERT_EQ(DIO_StreamOpen(0, reading), 0u);
      c.fault.match.endpoint = reading ? 0x86 : 0x02;
      board->InjectFault(c.fault);
      std::vector<uint16_t> frame = Frame(c.points);
      uint32_t bytes = 0xDEAD;
      EXPECT_EQ(DIO_StreamFrame(0, c.points, frame.data(), &bytes), c.status);
      EXPECT_EQ(bytes, c.bytes);
      EXPECT_EQ(Bulk(*board, reading ? LogEntry::Kind::BulkIn : LogEntry::Kind::BulkOut), c.chunks);
      if (c.fault.error != 1167) {
        EXPECT_TRUE(Dev(0).bDIOOpen) << "the stream stays open";
        EXPECT_EQ(DIO_StreamClose(0), 0u);
      } else {
        EXPECT_TRUE(Dev(0).bDeviceWasHere);
      }
    }
  }
}

TEST_F(DioStreamTest, FrameArgumentChecks) {
  auto board = Open(kStreamBoard);
  uint16_t points[4] = {};
  uint32_t bytes = 0xDEAD;
  EXPECT_EQ(DIO_StreamFrame(0, 4, points, &bytes), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(bytes, 0u);
  ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
  board->ClearLog();
  bytes = 0xDEAD;
  EXPECT_EQ(DIO_StreamFrame(0, 0, points, &bytes), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(bytes, 0u) << "the count is zeroed before anything else";
  ProtectedPage readOnly(ProtectedPage::ReadOnly);
  EXPECT_EQ(DIO_StreamFrame(0, 4, points, static_cast<uint32_t*>(readOnly.get())), ERROR_INTERNAL_ERROR);
  // A frame the driver cannot read answers the driver's 998 and keeps the slot.
  ProtectedPage none;
  EXPECT_EQ(DIO_StreamFrame(0, 4, static_cast<uint16_t*>(none.get()), &bytes), ERROR_NOACCESS);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(Dev(0).bGotHandle);
  EXPECT_EQ(DIO_StreamClose(0), 0u);
}

// The largest block size: chunks of 62 MB, counted and checksummed by the board, which keeps
// no copy of them.
TEST_F(DioStreamTest, LargeFrameInTheLargestChunks) {
  constexpr uint32_t kBlock = 0x1F00000;
  constexpr uint32_t kPoints = kBlock + 0x100;
  auto board = Open(kStreamBoard);
  Stream(*board, [](sim::DigitalStream& s) { s.trimLogOnWrite = true; });
  ASSERT_EQ(VORTAQ_SetStreamingBlockSize(0, kBlock), 0u);
  ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
  const std::vector<uint16_t> frame = Frame(kPoints);
  uint32_t bytes = 0;
  EXPECT_EQ(DIO_StreamFrame(0, kPoints, const_cast<uint16_t*>(frame.data()), &bytes), 0u);
  EXPECT_EQ(bytes, 2 * kPoints);
  EXPECT_EQ(Stream(*board, [](sim::DigitalStream& s) { return s.writeSizes; }),
            (std::vector<uint32_t>{2 * kBlock, 0x200}));
  EXPECT_EQ(Stream(*board, [](sim::DigitalStream& s) { return s.written.Value(); }), HashOf(frame, kPoints));
  EXPECT_EQ(DIO_StreamClose(0), 0u);
}

// A frame whose byte count the 32-bit count cannot hold is refused before anything moves,
// instead of moving gigabytes and reporting a count that wrapped.
TEST_F(DioStreamTest, FrameLargerThanTheByteCountCanTellIsRefused) {
  auto board = Open(kStreamBoard);
  ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
  board->ClearLog();
  uint16_t points[4] = {};
  for (uint32_t n : {0x80000000u, 0xFFFFFFFFu}) {
    uint32_t bytes = 0xDEAD;
    EXPECT_EQ(DIO_StreamFrame(0, n, points, &bytes), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bytes, 0u);
  }
  EXPECT_TRUE(board->Log().empty());
  EXPECT_EQ(DIO_StreamClose(0), 0u);
}

TEST_F(DioStreamTest, StreamingBlockSizeRounding) {
  struct Case {
    uint16_t pid;
    uint32_t asked;
    uint32_t status;
    uint32_t result;
  };
  const Case cases[] = {
      {kStreamBoard, 1, 0, 256},
      {kStreamBoard, 256, 0, 256},
      {kStreamBoard, 257, 0, 512},
      {kStreamBoard, 0x1F00000, 0, 0x1F00000},
      {kStreamBoard, 0x1F00001, ERROR_INVALID_PARAMETER, 0x7C00},
      {kStreamBoard, 0, ERROR_INVALID_PARAMETER, 0x7C00},
      {kBulkAnalog, 1, 0, 512},
      {kBulkAnalog, 513, 0, 1024},
      {kBulkAnalog, 0x1F00000, 0, 0x1F00000},
      {kBulkAnalog, 0xFFFFFFFF, ERROR_INVALID_PARAMETER, 0x7C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pid) + " " + std::to_string(c.asked));
    auto board = Reopen(c.pid);
    EXPECT_EQ(VORTAQ_SetStreamingBlockSize(0, c.asked), c.status);
    EXPECT_EQ(Dev(0).StreamingBlockSize, c.result);
    EXPECT_TRUE(board->Log().empty());
  }
}

TEST_F(DioStreamTest, ClearFifoMethods) {
  auto board = Open(kBulkAnalog);
  for (auto [method, request] : {std::pair<uint32_t, uint8_t>{0, 0x35}, {1, 0x34}, {5, 0x38}, {86, 0x36}}) {
    SCOPED_TRACE(method);
    board->ClearLog();
    EXPECT_EQ(VORTAQ_ClearFIFO(0, method), 0u);
    auto log = Controls(*board);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.requestType, 0x40);
    EXPECT_EQ(log[0].setup.request, request);
    EXPECT_EQ(log[0].setup.value, 0);
    EXPECT_EQ(log[0].setup.index, 0);
    EXPECT_EQ(log[0].setup.length, 0);
  }
  board->ClearLog();
  for (uint32_t method : {2u, 4u, 85u, 0xFFFFFFFFu}) EXPECT_EQ(VORTAQ_ClearFIFO(0, method), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(board->Log().empty());
}

TEST_F(DioStreamTest, StreamStatus) {
  auto board = Open(kStreamBoard);
  Stream(*board, [](sim::DigitalStream& s) { s.status = 0x12345678; });
  uint32_t status = 0;
  EXPECT_EQ(VORTAQ_GetStreamStatus(0, &status), 0u);
  EXPECT_EQ(status, 0x12345678u);
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.requestType, 0xC0);
  EXPECT_EQ(log[0].setup.request, 0xB4);
  EXPECT_EQ(log[0].setup.length, 4);

  board->InjectFault({.match = {.request = 0xB4}, .action = Fault::Action::Short, .amount = 1});
  status = 0xEEEEEEEE;
  EXPECT_EQ(VORTAQ_GetStreamStatus(0, &status), ERROR_HANDLE_EOF);
  EXPECT_EQ(status, 0xEEEEEEEEu);
  ProtectedPage readOnly(ProtectedPage::ReadOnly);
  EXPECT_EQ(VORTAQ_GetStreamStatus(0, static_cast<uint32_t*>(readOnly.get())), ERROR_INTERNAL_ERROR);
}

}  // namespace
}  // namespace vortaq::test
