// Immediate analog output: single and multi-channel writes, the output range, the channel
// calibration tables in flash and their text files, and the same calls on the board whose
// analog output runs over the digital stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "dac.h"
#include "dac_fixture.h"
#include "oscillator.h"
#include "platform/sim/board_memory.h"
#include "platform/sim/errors.h"

namespace vortaq::test {
namespace {

namespace fs = std::filesystem;
using sim::Fault;
using sim::LogEntry;

// A calibration table fills two flash sectors, so channel n owns sectors 2n and 2n+1: channel 5
// has 10 and 11, channel 15 has 30 and 31. Expected flash contents below are built by multiplying
// those indices by this size.
constexpr std::size_t kSector = sim::FlashMemory::kSectorSize;

// Shared by the immediate-output tests and, through DacCalibrationTest, by the flash tests. The
// simulated board serves as the witness: tests call the public DAC functions, then compare both
// the logged transfers and the state the board ended up with.
class DacImmediateTest : public DacTest {
 protected:
  static Words Values(sim::Board& board) {
    return Outputs(board, [](sim::AnalogOutputs& a) { return a.values; });
  }

  // The one-shot output of a value on the DAC-over-digital board: the clock block for
  // 1048576 Hz, then the value twice on pipe 0x02.
  static void ExpectPlayed(sim::Board& board, uint16_t value) {
    double hz = 1048576;
    uint16_t word = 0;
    // The expected clock word comes from the library's own conversion, and the block must carry it
    // low byte first in bytes 1 and 2.
    ASSERT_EQ(OscWordFromHz(hz, word), 0u);
    const auto clocks = Controls(board, 0xBD);
    // Exactly one clock block may be in the log, so a caller that has already played something
    // must clear the log before the output it wants checked.
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0].data, (Bytes{0x00, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0, 0}));
    const auto bulk = BulkOuts(board);
    ASSERT_EQ(bulk.size(), 1u);
    EXPECT_EQ(bulk[0].data, AsBytes({value, value}));
    EXPECT_FALSE(Dev(0).bDIOOpen) << "the digital stream is closed again";
  }
};

// ---- one channel, several channels

TEST_F(DacImmediateTest, DirectWritesOneChannel) {
  auto board = Open(kCalibrated);
  ASSERT_EQ(DACDirect(0, 3, 0x1234), 0u);
  ASSERT_EQ(DACDirect(0, 15, 0xFFFF), 0u);
  const auto log = Controls(*board);
  // Controls without a request number is not limited to 0xB3, so this count also shows that the
  // two writes cause no extra control transfers. The value travels in the setup's value field and
  // the channel in its index, with no data stage.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].setup.request, 0xB3);
  EXPECT_EQ(log[0].setup.value, 0x1234);
  EXPECT_EQ(log[0].setup.index, 3);
  EXPECT_TRUE(log[0].data.empty());
  const Words values = Values(*board);
  EXPECT_EQ(values[3], 0x1234);
  EXPECT_EQ(values[15], 0xFFFF);

  board->ClearLog();
  // Channels run from 0 to 15 here, so 16 is the first bad one. It must be refused before anything
  // goes to the board, hence the empty log.
  EXPECT_EQ(DACDirect(0, 16, 1), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(board->Log().empty());
}

// The packet is made of 17-byte groups: a mask byte with one bit per channel, then eight 16-bit
// values, low byte first. Channel 9 is bit 1 of the second group, so its mask 0x02 is at byte 17
// and its value at 17 + 1 + 2 * 1 = 20. The packet stops after the highest group in use, but a
// lower group without channels is still sent with a zero mask.
TEST_F(DacImmediateTest, MultiDirectSendsGroupsOfEightChannels) {
  struct Case {
    const char* what;
    Words entries;  // channel, value, ...
    Bytes packet;
  };
  Bytes twoGroups(34, 0);
  twoGroups[0] = 0x08, twoGroups[7] = 0x34, twoGroups[8] = 0x12;
  twoGroups[17] = 0x02, twoGroups[20] = 0x00, twoGroups[21] = 0x0F;
  Bytes twice(17, 0);
  twice[0] = 0x04, twice[5] = 200;
  Bytes lastGroup(34, 0);
  lastGroup[17] = 0x80, lastGroup[32] = 0xCD, lastGroup[33] = 0xAB;
  const Case cases[] = {
      {"channels 3 and 9", {3, 0x1234, 9, 0x0F00}, twoGroups},
      {"a channel given twice keeps its last value", {2, 100, 2, 200}, twice},
      {"channel 15 alone: both groups", {15, 0xABCD}, lastGroup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh board per case starts with its outputs at 0, which the expected values below rely on
    // for channels the packet does not select.
    auto board = Reopen(kCalibrated);
    ASSERT_EQ(DACMultiDirect(0, c.entries.data(), static_cast<uint32_t>(c.entries.size() / 2)), 0u);
    const auto log = Controls(*board);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.request, 0xB3);
    EXPECT_EQ(log[0].setup.value, 0);
    EXPECT_EQ(log[0].setup.index, 0);
    EXPECT_EQ(log[0].data, c.packet);
    Words expected(16, 0);
    // Replaying the pairs in order gives a repeated channel its last value, the same rule the call
    // has to follow.
    for (std::size_t i = 0; i < c.entries.size(); i += 2) expected[c.entries[i]] = c.entries[i + 1];
    EXPECT_EQ(Values(*board), expected);
  }
}

// A long array is read in pieces: every entry counts, the last value of a channel wins.
TEST_F(DacImmediateTest, MultiDirectTakesEveryEntryOfALongArray) {
  auto board = Open(kCalibrated);
  Words entries;
  Words expected(16, 0);
  for (uint16_t i = 0; i < 3000; ++i) {
    // Since 7 and 16 share no factor, the channel walks through all 16 outputs before repeating.
    // The largest value is 2999 * 13 = 38987, so nothing wraps, and the last 16 entries decide the
    // final outputs.
    const uint16_t channel = static_cast<uint16_t>((i * 7) % 16), value = static_cast<uint16_t>(i * 13);
    entries.push_back(channel);
    entries.push_back(value);
    expected[channel] = value;
  }
  ASSERT_EQ(DACMultiDirect(0, entries.data(), 3000), 0u);
  EXPECT_EQ(Values(*board), expected);

  // One bad channel anywhere, even the very last entry, and nothing is sent.
  board->ClearLog();
  entries.back() = 1;
  // Entries are channel and value pairs, so the last channel sits at size - 2 and the last value
  // at size - 1. The channels have to be checked through to the end before the packet is sent.
  entries[entries.size() - 2] = 16;
  EXPECT_EQ(DACMultiDirect(0, entries.data(), 3000), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(board->Log().empty());
}

TEST_F(DacImmediateTest, MultiDirectArgumentsAndState) {
  auto board = Open(kCalibrated);
  // The bad channel 16 is in the middle pair; the valid pairs around it must not be sent either.
  const Words entries = {1, 5, 16, 5, 2, 5};
  EXPECT_EQ(DACMultiDirect(0, entries.data(), 3), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(DACMultiDirect(0, entries.data(), 0), 0u);
  // With a count of 0 the pointer does not matter, so even null succeeds. With a count of 1, null
  // and an unreadable page both answer ERROR_NOACCESS instead of crashing the caller.
  EXPECT_EQ(DACMultiDirect(0, nullptr, 0), 0u);
  ProtectedPage page;
  EXPECT_EQ(DACMultiDirect(0, static_cast<const uint16_t*>(page.get()), 1), ERROR_NOACCESS);
  EXPECT_EQ(DACMultiDirect(0, nullptr, 1), ERROR_NOACCESS);
  EXPECT_TRUE(board->Log().empty());
}

TEST_F(DacImmediateTest, BoardsWithoutImmediateOutputsAnswer1349) {
  auto board = Open(kNoOutputs);
  // Channel, value and keyword are ones a suitable board accepts, so the refusals below can only
  // come from the kind of board.
  const Words entries = {0, 1};
  EXPECT_EQ(DACDirect(0, 0, 1), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(DACMultiDirect(0, entries.data(), 1), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(DACSetBoardRange(0, 1), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(DACSetChannelCal(0, 0, ":NONE:"), ERROR_BAD_TOKEN_TYPE);
  board = Reopen(kStreamBoard);  // immediate outputs, but no range and no flash
  EXPECT_EQ(DACSetBoardRange(0, 1), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(DACSetChannelCal(0, 0, ":NONE:"), ERROR_BAD_TOKEN_TYPE);
  EXPECT_TRUE(board->Log().empty());
}

// Immediate outputs wait while the board's analog-output stream is open or closing.
TEST_F(DacImmediateTest, AnOpenStreamHoldsTheImmediateOutputsOff) {
  auto board = Open(kStreamBoard);
  double hz = 1000;
  ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
  const Words entries = {0, 1};
  EXPECT_EQ(DACDirect(0, 0, 1), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(DACMultiDirect(0, entries.data(), 1), ERROR_TOO_MANY_OPEN_FILES);
  // An empty write succeeds on an idle board but is refused here, so the stream check has to come
  // before the shortcut for a count of 0.
  EXPECT_EQ(DACMultiDirect(0, entries.data(), 0), ERROR_TOO_MANY_OPEN_FILES);
  ASSERT_EQ(DACOutputClose(0, 0), 0u);
  EXPECT_EQ(DACDirect(0, 7, 9), 0u);
  EXPECT_EQ(DACMultiDirect(0, entries.data(), 1), 0u);
  // Both writes made after the close arrived: 9 on channel 7 and 1 on channel 0. This board has
  // eight outputs.
  EXPECT_EQ(Values(*board), (Words{1, 0, 0, 0, 0, 0, 0, 9}));
}

// ---- the DAC-over-digital board

TEST_F(DacImmediateTest, OverTheDigitalStreamAValueIsATwoSampleOutput) {
  auto board = Open(kOverDigital);
  ASSERT_EQ(DACDirect(0, 0, 0x8000), 0u);
  ExpectPlayed(*board, 0x8000);

  board->ClearLog();
  // Both entries name channel 0, and only the last value is played. ExpectPlayed would fail on a
  // second clock block or bulk write, so the 5 must not reach the board at all.
  const Words entries = {0, 5, 0, 9};
  ASSERT_EQ(DACMultiDirect(0, entries.data(), 2), 0u);
  ExpectPlayed(*board, 9);

  board->ClearLog();
  // This board has a single output, so channel 1 is already out of range.
  EXPECT_EQ(DACDirect(0, 1, 0), ERROR_INVALID_ADDRESS);
  double hz = 1000;
  ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
  // Opening the stream may leave entries in the log, so they are dropped here. The empty log at
  // the end then covers the refused writes, the close and the opening of the digital stream.
  board->ClearLog();
  EXPECT_EQ(DACDirect(0, 0, 1), ERROR_TOO_MANY_OPEN_FILES);
  ASSERT_EQ(DACOutputClose(0, 0), 0u);
  ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
  EXPECT_EQ(DACDirect(0, 0, 1), ERROR_TOO_MANY_OPEN_FILES) << "the one-shot output needs the digital stream";
  EXPECT_TRUE(board->Log().empty());
}

// Immediate outputs of two threads at once on the DAC-over-digital board play one after the
// other: every call succeeds, each value reaches the board as its own clock block and two-sample
// write, and no output comes between another's clock and samples. ThreadSanitizer checks the
// stream's flags.
TEST_F(DacImmediateTest, OverTheDigitalStreamValuesOfTwoThreadsPlayOneAfterTheOther) {
  auto board = Open(kOverDigital);
  constexpr int kThreads = 2;
  constexpr uint16_t kCallsEach = 2000;
  std::array<std::vector<uint32_t>, kThreads> statuses;
  // Each thread appends only to its own status vector, so the vectors need no lock. Thread 0 sends
  // 0 to 1999 and thread 1 sends 2000 to 3999, which makes each value unique in the log.
  RunTogether(kThreads, [&](int t) {
    for (uint16_t i = 0; i < kCallsEach; ++i)
      statuses[t].push_back(DACDirect(0, 0, static_cast<uint16_t>(t * kCallsEach + i)));
  });
  for (const auto& mine : statuses) EXPECT_EQ(std::count(mine.begin(), mine.end(), 0u), kCallsEach);

  std::vector<uint16_t> played;
  // True between a clock block and the samples that belong to it. A control transfer in that gap
  // fails the test, and so do samples that arrive while it is false.
  bool clocked = false;
  for (const LogEntry& e : board->Log()) {
    if (e.kind == LogEntry::Kind::Control) {
      EXPECT_FALSE(clocked) << "a clock block came between another output's clock and samples";
      clocked = e.setup.request == 0xBD;
      continue;
    }
    ASSERT_TRUE(clocked) << "samples without their clock block";
    clocked = false;
    ASSERT_EQ(e.data.size(), 4u);
    // Both 16-bit samples of one output must be equal; a difference would mean that two outputs
    // had been mixed in one write.
    EXPECT_EQ(e.data[0] | e.data[1] << 8, e.data[2] | e.data[3] << 8);
    played.push_back(static_cast<uint16_t>(e.data[0] | e.data[1] << 8));
  }
  // The order in which the threads take turns is not fixed, so the values are sorted first.
  // Equality with 0 to 3999 then proves that none was lost, doubled or altered.
  std::sort(played.begin(), played.end());
  std::vector<uint16_t> sent(kThreads * kCallsEach);
  std::iota(sent.begin(), sent.end(), uint16_t{0});
  EXPECT_EQ(played, sent);
  EXPECT_FALSE(Dev(0).bDIOOpen);
}

// ---- the range

TEST_F(DacImmediateTest, SetBoardRangeSendsTheLow16Bits) {
  for (uint16_t pid : {kCalibrated, uint16_t{0x8140}}) {
    auto board = Reopen(pid);
    // 0x12345 does not fit the 16-bit value field; the call still succeeds and sends 0x2345.
    ASSERT_EQ(DACSetBoardRange(0, 0x12345), 0u);
    const auto log = Controls(*board);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.request, 0xB7);
    EXPECT_EQ(log[0].setup.value, 0x2345);
    EXPECT_EQ(Outputs(*board, [](sim::AnalogOutputs& a) { return a.range; }), 0x2345);
  }
}

// The DAC-over-digital board reads two bytes first; from b0 = 2 on the output goes to mid-scale
// (b1 set) or to 0 before the range request, which always carries 0.
TEST_F(DacImmediateTest, SetBoardRangeOverTheDigitalStream) {
  struct Case {
    std::array<uint8_t, 2> reply;
    // Empty means that nothing is played, which differs from playing the value 0.
    std::optional<uint16_t> played;
  };
  // The reply {1, 1} plays nothing because b0 is below 2, whatever b1 holds. {2, 1} and {2, 0xFF}
  // both go to mid-scale, so b1 counts as set without having to be exactly 1.
  const Case cases[] = {{{0, 0}, std::nullopt}, {{1, 1}, std::nullopt}, {{2, 1}, 0x8000}, {{3, 0}, 0}, {{2, 0xFF}, 0x8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.reply[0]} << "," << int{c.reply[1]});
    auto board = Reopen(kOverDigital);
    // The range starts at 0xFFFF so that the final 0 must come from the request and not from a
    // fresh board's state.
    Outputs(*board, [&](sim::AnalogOutputs& a) { a.rangeReply = c.reply; a.range = 0xFFFF; });
    ASSERT_EQ(DACSetBoardRange(0, 5), 0u);
    const auto ranges = Controls(*board, 0xB7);
    ASSERT_EQ(ranges.size(), 2u);
    // The same request number is used in both directions: 0xC0 reads the two bytes from the device
    // and 0x40 writes the range. The argument 5 appears in neither.
    EXPECT_EQ(ranges[0].setup.requestType, 0xC0);
    EXPECT_EQ(ranges[0].setup.length, 2);
    EXPECT_EQ(ranges[1].setup.requestType, 0x40);
    EXPECT_EQ(ranges[1].setup.value, 0);
    EXPECT_EQ(Outputs(*board, [](sim::AnalogOutputs& a) { return a.range; }), 0);
    if (c.played)
      ExpectPlayed(*board, *c.played);
    else
      EXPECT_TRUE(BulkOuts(*board).empty());
  }
  auto board = Reopen(kOverDigital);
  // Only one of the two reply bytes arrives. The call must stop there, with no output played and
  // no range written, so the read stays the only control transfer.
  board->InjectFault({.match = {.request = 0xB7}, .action = Fault::Action::Short, .amount = 1});
  EXPECT_EQ(DACSetBoardRange(0, 0), ERROR_HANDLE_EOF);
  EXPECT_EQ(Controls(*board).size(), 1u);
}

// ---- channel calibration

class DacCalibrationTest : public DacImmediateTest {
 protected:
  // The process id and test name keep test processes that run at the same time out of each other's
  // folder. The removal before creation clears what an interrupted run with the same name may have
  // left.
  void SetUp() override {
    DacImmediateTest::SetUp();
    dir_ = fs::temp_directory_path() /
           ("vortaq-dac-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    DacImmediateTest::TearDown();
  }

  std::string File(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // Binary mode keeps the line ends exactly as given. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before the path is handed to the library.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Returns a copy taken under the board's mutex, so a test can keep it as a snapshot and compare
  // it after the call.
  static Bytes Flash(sim::Board& board) {
    std::lock_guard<std::mutex> lock(board.Mutex());
    return board.State<sim::FlashMemory>().bytes;
  }
  // Fills the flash with a pattern, so that an erase shows.
  static void FillFlash(sim::Board& board) {
    std::lock_guard<std::mutex> lock(board.Mutex());
    Bytes& flash = board.State<sim::FlashMemory>().bytes;
    // The factor 31 is odd, so 256 consecutive bytes take 256 different values. Only one of them
    // is 0xFF, and an erased sector therefore cannot pass for an untouched one.
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  // Sector indices of the erase requests in the order they were sent. A request that failed is
  // listed too, as ArgumentsAndFlashFailures shows.
  static std::vector<uint16_t> Erased(sim::Board& board) {
    std::vector<uint16_t> sectors;
    for (const LogEntry& e : Controls(board, 0xFC)) sectors.push_back(e.setup.index);
    return sectors;
  }

  fs::path dir_;
};

// One value per line, each line a different way of writing its number.
std::string CalibrationText(const Words& table, const std::string& end) {
  std::string text;
  for (std::size_t i = 0; i < table.size(); ++i) {
    char line[32];
    switch (i % 4) {
      case 0: std::snprintf(line, sizeof line, "%u", table[i]); break;
      case 1: std::snprintf(line, sizeof line, " $%X\t", table[i]); break;
      // Subtracting 65536 gives a negative number with the same low 16 bits: 65535 is written as
      // -1 and 0 as -65536. The parser has to bring both back to the original value.
      case 2: std::snprintf(line, sizeof line, "%d", table[i] - 65536); break;
      default: std::snprintf(line, sizeof line, "0x%04x", table[i]); break;
    }
    text += line;
    text += end;
  }
  return text;
}

// An odd factor modulo 65536 makes the 65536 entries all different, so a value that is lost,
// swapped or shifted shows up in a comparison.
Words SomeTable() {
  Words table(kChannelCalWords);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(i * 40503u + 11);
  return table;
}

// Either keyword erases both sectors of the channel, leaving them at 0xFF, and then sends one 0xF0
// request with the channel as index. The rest of the flash must keep its pattern.
TEST_F(DacCalibrationTest, KeywordsEraseTheTableAndClearTheChannel) {
  for (const char* keyword : {":1TO1:", ":NONE:"}) {
    SCOPED_TRACE(keyword);
    auto board = Reopen(kCalibrated);
    FillFlash(*board);
    const Bytes before = Flash(*board);
    ASSERT_EQ(DACSetChannelCal(0, 5, keyword), 0u);
    EXPECT_EQ(Erased(*board), (std::vector<uint16_t>{10, 11}));
    const auto clears = Controls(*board, 0xF0);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].setup.index, 5);
    EXPECT_EQ(Outputs(*board, [](sim::AnalogOutputs& a) { return a.calCleared; }), std::vector<uint16_t>{5});
    Bytes expected = before;
    std::fill(expected.begin() + 10 * kSector, expected.begin() + 12 * kSector, 0xFF);
    EXPECT_EQ(Flash(*board), expected);
  }
}

TEST_F(DacCalibrationTest, AFileIsParsedAndWrittenOverTheChannelsSectors) {
  auto board = Open(kCalibrated);
  FillFlash(*board);
  const Bytes before = Flash(*board);
  const Words table = SomeTable();
  ASSERT_EQ(DACSetChannelCal(0, 15, File("cal.txt", CalibrationText(table, "\r\n")).c_str()), 0u);
  EXPECT_EQ(Erased(*board), (std::vector<uint16_t>{30, 31}));
  // The clear request belongs to the keywords; loading a table must not send it.
  EXPECT_TRUE(Controls(*board, 0xF0).empty());
  Bytes expected = before;
  const Bytes tableBytes = AsBytes(table);
  // The table's 65536 words take 131072 bytes, exactly the two erased sectors, so no 0xFF gap is
  // left behind it.
  std::copy(tableBytes.begin(), tableBytes.end(), expected.begin() + 30 * kSector);
  EXPECT_EQ(Flash(*board), expected);
}

// A file that cannot be read, parsed or that holds too few values erases and writes nothing.
// What is not a regular file is refused as it is opened, without waiting on it: a FIFO without
// a writer would otherwise block the call for good. Statuses are the file reader's.
TEST_F(DacCalibrationTest, ABadFileLeavesTheFlashAlone) {
  Words table = SomeTable();
  std::string tooFew = CalibrationText(Words(table.begin(), table.end() - 1), "\n");
  std::string badToken = CalibrationText(table, "\n");
  // Replacing zero characters just after a line end inserts a whole line. The search starts at
  // offset 1000, so the bad line comes after many good ones and parsing has to fail midway.
  badToken.replace(badToken.find('\n', 1000) + 1, 0, "12a\n");
  // A valid table padded with zero bytes to past 128 MiB (a sparse file): refused as too large
  // before anything is read.
  const std::string huge = File("huge.txt", CalibrationText(table, "\n"));
  fs::resize_file(huge, (std::uintmax_t{128} << 20) + 1);
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* what;
    std::string name;
    uint32_t status;
  } cases[] = {
      {"no such file", (dir_ / "missing.txt").string(), ERROR_FILE_NOT_FOUND},
      {"a keyword in lower case is a file name", ":1to1:", ERROR_FILE_NOT_FOUND},
      {"65535 values", File("few.txt", tooFew), ERROR_HANDLE_EOF},
      {"a value that is no integer", File("bad.txt", badToken), ERROR_INVALID_DATA},
      {"a folder", dir_.string(), sim::ERROR_ACCESS_DENIED},
      {"a FIFO", fifo, sim::ERROR_ACCESS_DENIED},
      {"over 128 MiB", huge, sim::ERROR_FILE_TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto board = Reopen(kCalibrated);
    FillFlash(*board);
    const Bytes before = Flash(*board);
    // The call runs on its own thread so that one which blocks on the FIFO becomes a test failure
    // after ten seconds instead of hanging the whole run.
    auto call = std::async(std::launch::async, [&] { return DACSetChannelCal(0, 2, c.name.c_str()); });
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The call waits for a writer: give it one (and an end of file), then fail.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing fails when no reader is waiting, hence the check. If it
      // succeeds, it releases the blocked reader and the close gives it an end of file, so that
      // the get() below can return.
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the call waits on " << c.name;
    }
    EXPECT_EQ(call.get(), c.status);
    EXPECT_TRUE(board->Log().empty());
    EXPECT_EQ(Flash(*board), before);
  }
}

TEST_F(DacCalibrationTest, ArgumentsAndFlashFailures) {
  auto board = Open(0x8076);  // 4 outputs
  EXPECT_EQ(DACSetChannelCal(0, 4, ":NONE:"), ERROR_INVALID_ADDRESS);
  // A null file name is a bad parameter, while an unreadable one answers ERROR_NOACCESS.
  // DACMultiDirect differs: there a null array also answers ERROR_NOACCESS.
  EXPECT_EQ(DACSetChannelCal(0, 0, nullptr), ERROR_INVALID_PARAMETER);
  ProtectedPage page;
  EXPECT_EQ(DACSetChannelCal(0, 0, static_cast<const char*>(page.get())), ERROR_NOACCESS);
  EXPECT_TRUE(board->Log().empty());

  // The skip lets the erase of sector 6 through and fails that of sector 7. The injected 31 must
  // come back unchanged as the call's status.
  board->InjectFault({.match = {.request = 0xFC}, .error = 31, .skip = 1});
  EXPECT_EQ(DACSetChannelCal(0, 3, ":1TO1:"), 31u);
  EXPECT_EQ(Erased(*board), (std::vector<uint16_t>{6, 7}));
  EXPECT_TRUE(Controls(*board, 0xF0).empty()) << "nothing after the failed erase";
}

// ---- the calibration file's grammar

// The table with `line` as the text of the first value and zeros after it.
uint32_t ParseFirst(const std::string& line, uint16_t& first) {
  std::string text = line + "\n";
  for (std::size_t i = 1; i < kChannelCalWords; ++i) text += "0\n";
  std::vector<uint16_t> table;
  const uint32_t status = ParseChannelCalibration(text, table);
  first = table.empty() ? 0 : table[0];
  return status;
}

TEST(DacCalibrationFile, Values) {
  // Numbers are read as 32-bit and cut to their low 16 bits: 70000 - 65536 = 4464. Hexadecimal may
  // start with $, x or 0x, and leading zeros do not count towards its size. Control characters
  // around a number are skipped like blanks; that literal is split because "\x015" would be read
  // as one escape.
  const struct {
    const char* line;
    uint16_t value;
  } cases[] = {
      {"70000", 4464}, {"-1", 0xFFFF}, {"$FF", 255}, {"0x10", 16}, {"0X1f", 31}, {"x7", 7}, {"X7", 7},
      {"+12", 12}, {" \t 42 \t", 42}, {"007", 7}, {"0", 0}, {"-2147483648", 0}, {"2147483647", 0xFFFF},
      {"$FFFFFFFF", 0xFFFF}, {"$0000000000012345", 0x2345}, {"-65536", 0}, {"\x01" "5\x1f", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    uint16_t first = 0xBEEF;
    EXPECT_EQ(ParseFirst(c.line, first), 0u);
    EXPECT_EQ(first, c.value);
  }
}

TEST(DacCalibrationFile, LinesThatAreNoIntegerAnswer13) {
  // Decimal numbers stop at the signed 32-bit limits, while hexadecimal reaches $FFFFFFFF and
  // takes no sign. A line holding only blanks is an error, unlike an empty line, which is skipped.
  for (const char* line : {"12a", " ", "\t", "1 2", "-", "+", "$", "0x", "x", "2147483648", "-2147483649",
                           "$100000000", "-$1", "1.5", "0x-1", "1e3", "$G"}) {
    SCOPED_TRACE(line);
    uint16_t first = 0;
    EXPECT_EQ(ParseFirst(line, first), ERROR_INVALID_DATA);
  }
}

TEST(DacCalibrationFile, LineEndsAndHowManyValues) {
  const Words table = SomeTable();
  std::vector<uint16_t> parsed;
  // A lone carriage return ends a line as well. The last two forms, "\r\n\r\n" and "\n\r", put an
  // empty line between values, which must not count as one.
  for (const char* end : {"\r\n", "\n", "\r", "\r\n\r\n", "\n\r"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(end)));
    parsed.clear();
    ASSERT_EQ(ParseChannelCalibration(CalibrationText(table, end), parsed), 0u);
    EXPECT_EQ(parsed, table);
  }
  // No end after the last line; empty lines before the first.
  std::string text = "\n\r\n" + CalibrationText(table, "\n");
  // CalibrationText ends each line, the last included, so one character is removed to leave the
  // final value without a line end.
  text.pop_back();
  ASSERT_EQ(ParseChannelCalibration(text, parsed), 0u);
  EXPECT_EQ(parsed, table);
  // What follows the 65536th value is not read.
  ASSERT_EQ(ParseChannelCalibration(CalibrationText(table, "\n") + "1\nnot a number\n", parsed), 0u);
  EXPECT_EQ(parsed, table);

  // When values are missing, the caller's vector must keep its old contents, so the result may be
  // stored only after the count has been reached.
  std::vector<uint16_t> untouched = {1, 2, 3};
  const std::string few = CalibrationText(Words(table.begin(), table.end() - 1), "\r\n");
  // Trailing empty lines do not make up for the missing value, and a text with no values at all is
  // reported as too short, not as invalid.
  for (const std::string& t : {few, few + "\r\n\n\r", std::string(), std::string("\n\n\r\n")}) {
    EXPECT_EQ(ParseChannelCalibration(t, untouched), ERROR_HANDLE_EOF);
    EXPECT_EQ(untouched, (std::vector<uint16_t>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace vortaq::test
