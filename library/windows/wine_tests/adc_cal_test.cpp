// Analog-input calibration through VORTAQ.dll: on both drivers, the automatic calibration on
// the board's own sources with its tables uploaded over pipe 0x02 and committed into the board's
// RAM, after which scans read right, and uploads that fail or move part of a block; table and
// save files named in the ANSI code page from a folder whose name the code page spells with a
// byte above 127, the save file replaced whole through a file beside it.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boards_fixture.h"
#include "platform/sim/board_adc.h"
#include "support/cal_tables.h"

namespace vortaq::wine {
namespace {

using sim::Fault;
using sim::LogEntry;
using test::FileBytes;
using test::TableOf;
using test::Words;

constexpr uint16_t kWinUsbBoard = 0x8040;  // 16 channels, 20-byte configuration block
constexpr uint16_t kCyUsbBoard = 0x8041;   // the same on the CyUSB driver

constexpr std::size_t kTransfersPerTable = 65;  // 64 blocks of 1024 words, the first twice
constexpr std::size_t kBipolar = 1;             // sim::AnalogInput::calibration indices
constexpr std::size_t kUnipolar = 0;
constexpr uint32_t kBusError = 1117;  // a transfer error that leaves the board bound

// A file's bytes against the expected ones, told apart by size and first difference rather
// than printed whole.
::testing::AssertionResult Holds(const std::optional<std::string>& content, const std::string& expected) {
  if (!content) return ::testing::AssertionFailure() << "the file cannot be read";
  if (content->size() != expected.size())
    return ::testing::AssertionFailure() << "size " << content->size() << ", expected " << expected.size();
  const auto [at, _] = std::mismatch(content->begin(), content->end(), expected.begin());
  if (at != content->end()) return ::testing::AssertionFailure() << "differs at byte " << (at - content->begin());
  return ::testing::AssertionSuccess();
}

class AdcCalTest : public OneBoardTest {
 protected:
  // The application's block on the board: channels 0 and 1, channel 0 on -10..+10 V, channel 1
  // on 0..10 V, read back as the board holds it.
  void SetUp() override {
    OneBoardTest::SetUp();
    uint8_t codes[16] = {1, 0};
    ASSERT_EQ(ADC_RangeAll(slot_, codes, 0), 0u);
    ASSERT_EQ(ADC_SetScanLimits(slot_, 0, 1), 0u);
    caller_ = BoardBlock();
    board_->ClearLog();
  }

  std::vector<uint8_t> BoardBlock() {
    return With<sim::AnalogInput>(*board_, [](sim::AnalogInput& a) { return a.config; });
  }
  Words Table(std::size_t which) {
    return With<sim::AnalogInput>(*board_, [&](sim::AnalogInput& a) { return a.calibration[which]; });
  }
  std::vector<sim::AnalogInput::TableCommit> Commits() {
    return With<sim::AnalogInput>(*board_, [](sim::AnalogInput& a) { return a.commits; });
  }

  // The board's last transfers, newest last, for a failure's message: which request ended how.
  std::string LastTransfers(std::size_t most = 6) {
    const std::vector<LogEntry> log = board_->Log();
    std::string text = "\nlast transfers of " + std::to_string(log.size()) + ":";
    for (std::size_t i = log.size() > most ? log.size() - most : 0; i < log.size(); ++i) {
      const LogEntry& e = log[i];
      char line[96];
      if (e.kind == LogEntry::Kind::Control)
        std::snprintf(line, sizeof line, "\n  control %02X value %04X index %04X, %zu bytes, error %u", e.setup.request,
                      e.setup.value, e.setup.index, e.data.size(), e.error);
      else
        std::snprintf(line, sizeof line, "\n  bulk %02X, %u asked, %zu moved, error %u", e.endpoint, e.requested,
                      e.data.size(), e.error);
      text += line;
    }
    return text;
  }

  std::vector<uint8_t> caller_;
};

using AdcCalBothDriversTest = AdcCalTest;
INSTANTIATE_TEST_SUITE_P(BothDrivers, AdcCalBothDriversTest, ::testing::Values(kWinUsbBoard, kCyUsbBoard),
                         [](const auto& info) { return info.param == kWinUsbBoard ? "WinUSB" : "CyUSB"; });

// A converter with a gain and an offset error reads its inputs and its reference wrong; the
// automatic calibration measures its ground and reference sources with the identity loaded,
// commits the bipolar then the unipolar table (a transfer that moves part of its block is sent
// again from the last 256-word boundary it reached), replaces the old save file with the
// tables as committed, and scans then read the counts the inputs should give.
TEST_P(AdcCalBothDriversTest, AutomaticCalibrationCorrectsTheScans) {
  With<sim::AnalogInput>(*board_, [](sim::AnalogInput& a) {
    a.gain = 0.995;
    a.offsetCounts = 120;
    a.volts[0] = 3.0;
    a.volts[1] = 7.0;
  });
  const int expected[2] = {sim::CountsForVolts(3.0, 1), sim::CountsForVolts(7.0, 0)};
  uint16_t counts[16] = {};
  ASSERT_EQ(ADC_GetScan(slot_, counts), 0u);
  EXPECT_GT(std::abs(counts[0] - expected[0]), 40);
  EXPECT_GT(std::abs(counts[1] - expected[1]), 40);
  // Read last, the reference leaves the converter on channel 0 with the source that the
  // calibration measures first, whose first conversion would otherwise show channel 1's count.
  double reference = 0;
  ASSERT_EQ(ADC_GetCalRefV(slot_, 1, &reference), 0u);
  EXPECT_GT(std::abs(reference - 9.9), 0.01);

  AnsiFolder folder(L"-cal");
  folder.Write(L"tables.bin", "the tables of last week");
  // The second transfer of the measured bipolar table: block 0 again, 874 of its 1024 words.
  board_->InjectFault({.match = {.kind = LogEntry::Kind::BulkOut}, .action = Fault::Action::Short, .amount = 300,
                       .skip = kTransfersPerTable + 1});
  const std::vector<uint8_t> block = BoardBlock();
  board_->ClearLog();
  ASSERT_EQ(ADC_SetCalAndSave(slot_, ":AUTO:", folder.AnsiPath(L"tables.bin").c_str()), 0u) << LastTransfers();

  const auto commits = Commits();
  ASSERT_EQ(commits.size(), 4 * kTransfersPerTable + 1) << "identity and measured table of each polarity";
  for (std::size_t i = 0; i < commits.size(); ++i) {
    SCOPED_TRACE("commit " + std::to_string(i));
    EXPECT_EQ(commits[i].table, i <= 2 * kTransfersPerTable ? kBipolar : kUnipolar);
    EXPECT_EQ(commits[i].written, i == kTransfersPerTable + 1 ? 874u : commits[i].count);
  }
  EXPECT_EQ(commits[kTransfersPerTable + 2].address, 768);
  // What the board committed is what was saved: the tables as the library computed them.
  EXPECT_TRUE(Holds(folder.Read(L"tables.bin"), FileBytes(Table(kBipolar)) + FileBytes(Table(kUnipolar))));
  EXPECT_EQ(folder.Files(), std::vector<std::wstring>{L"tables.bin"}) << "nothing left beside the save file";
  EXPECT_EQ(BoardBlock(), block);
  for (const LogEntry& e : board_->Log()) {
    if (e.kind == LogEntry::Kind::BulkOut) {
      EXPECT_EQ(e.endpoint, 0x02);
    }
  }

  ASSERT_EQ(ADC_GetScan(slot_, counts), 0u);
  EXPECT_NEAR(counts[0], expected[0], 3);
  EXPECT_NEAR(counts[1], expected[1], 3);
  ASSERT_EQ(ADC_GetCalRefV(slot_, 1, &reference), 0u);
  EXPECT_NEAR(reference, 9.9, 0.001);
}

// Uploads whose transfers fail: the first failure is the answer, the board's block comes back
// and the old save file stays as it was.
TEST_P(AdcCalBothDriversTest, AFailedUploadIsAnswered) {
  AnsiFolder folder(L"-cal");
  folder.Write(L"tables.bin", "the tables of last week");
  board_->InjectFault({.match = {.kind = LogEntry::Kind::BulkOut}, .error = kBusError, .count = 0});
  EXPECT_EQ(ADC_SetCalAndSave(slot_, ":NORM:", folder.AnsiPath(L"tables.bin").c_str()), kBusError);
  EXPECT_TRUE(Commits().empty());
  EXPECT_EQ(BoardBlock(), caller_);
  EXPECT_EQ(folder.Files(), std::vector<std::wstring>{L"tables.bin"});
  EXPECT_TRUE(Holds(folder.Read(L"tables.bin"), "the tables of last week"));
  uint32_t pid = 0;
  EXPECT_EQ(QueryDeviceInfo(slot_, &pid, nullptr, nullptr, nullptr, nullptr), 0u) << "the board stays bound";
}

// The files' paths do not depend on the driver: one board will do.
using AdcCalFilesTest = AdcCalTest;
INSTANTIATE_TEST_SUITE_P(WinUSB, AdcCalFilesTest, ::testing::Values(kWinUsbBoard));

// "€" is byte 0x80 in code page 1252. A two-table file there loads the bipolar and the unipolar
// table; as its own save file it is replaced, once read, by the tables loaded.
TEST_P(AdcCalFilesTest, ATableFileInAFolderWithAnAnsiNameAbove127IsItsOwnSaveFile) {
  AnsiFolder folder(L"-cal-\u20AC");
  const std::string path = folder.AnsiPath(L"tables.bin");
  if (path.empty()) GTEST_SKIP() << "the ANSI code page " << ::GetACP() << " has no euro sign";
  ASSERT_NE(path.find('\x80'), std::string::npos) << "code page " << ::GetACP();
  const Words first = TableOf([](uint32_t r) { return (r * 7 + 3) & 0xFFFF; });
  const Words second = TableOf([](uint32_t r) { return r ^ 0x5A5A; });
  const std::string tables = FileBytes(first) + FileBytes(second);
  folder.Write(L"tables.bin", tables + "and what follows the tables");

  ASSERT_EQ(ADC_SetCalAndSave(slot_, path.c_str(), path.c_str()), 0u);
  EXPECT_EQ(Table(kBipolar), first);
  EXPECT_EQ(Table(kUnipolar), second);
  EXPECT_EQ(BoardBlock(), caller_);
  EXPECT_TRUE(Holds(folder.Read(L"tables.bin"), tables));
  EXPECT_EQ(folder.Files(), std::vector<std::wstring>{L"tables.bin"});
}

// A save file that another program holds open without letting it be deleted cannot be replaced:
// the call answers the system's error after loading the tables, and the file keeps its content.
TEST_P(AdcCalFilesTest, ASaveFileHeldOpenByAnotherProgram) {
  AnsiFolder folder(L"-cal-held");
  folder.Write(L"save.bin", "the tables of last week");
  const std::string save = folder.AnsiPath(L"save.bin");
  HANDLE held = ::CreateFileA(save.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const uint32_t status = ADC_SetCalAndSave(slot_, ":1TO1:", save.c_str());
  ::CloseHandle(held);
  EXPECT_TRUE(status == ERROR_ACCESS_DENIED || status == ERROR_SHARING_VIOLATION) << status;
  EXPECT_EQ(Commits().size(), 2 * kTransfersPerTable);
  EXPECT_TRUE(Holds(folder.Read(L"save.bin"), "the tables of last week"));
  EXPECT_EQ(folder.Files(), std::vector<std::wstring>{L"save.bin"});
  EXPECT_EQ(BoardBlock(), caller_);
}

}  // namespace
}  // namespace vortaq::wine
