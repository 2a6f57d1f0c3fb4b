// Analog-input calibration against the simulated converter's table RAM: the presence query,
// the uploads of both tables (what reached pipe 0x02 and the 0xBB commits, the table the
// calibration mode chose, the resume after a partial transfer), the keyword and file sources,
// the save file, the automatic calibration on the board's sources, the source readings in volts
// and the application's block written back on every path.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "adc_fixture.h"
#include "support/cal_tables.h"
#include "support/checks.h"

namespace vortaq::test {
namespace {

namespace fs = std::filesystem;
using sim::Driver;
using sim::Fault;
using sim::LogEntry;
constexpr std::size_t kTableBytes = 2 * kTableWords;
constexpr uint32_t kTransfersPerTable = 65;  // the first block goes twice
constexpr std::size_t kBipolar = 1;          // sim::AnalogInput::calibration indices
constexpr std::size_t kUnipolar = 0;
constexpr uint32_t kBusError = 1117;         // a transfer error that leaves the board bound

Words Identity() {
  Words w(kTableWords);
  for (uint32_t r = 0; r < kTableWords; ++r) w[r] = static_cast<uint16_t>(r);
  return w;
}

Words WordsOf(const std::vector<uint8_t>& bytes) {
  Words w(bytes.size() / 2);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return w;
}

// A block the application set: channels 2-9, oversample 7, ±5 V, inputs (no calibration mode).
std::vector<uint8_t> CallerBlock(std::size_t size) {
  std::vector<uint8_t> block(size, 3);
  block[16] = 0;
  block[17] = 0x10;
  block[18] = 0x92;
  block[19] = 7;
  if (size > 20) block[20] = 0;
  return block;
}

class AdcCalTest : public AnalogInputTest {
 protected:
  void SetUp() override {
    AnalogInputTest::SetUp();
    dir_ = fs::temp_directory_path() / ("vortaq-cal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    AnalogInputTest::TearDown();
  }

  // Opens a board with the application's block on it.
  std::shared_ptr<sim::Board> OpenWithBlock(uint16_t pid = kAdc16, Driver driver = Driver::CyUSB) {
    auto board = Reopen(pid, driver);
    caller_ = CallerBlock(Block(*board).size());
    SetBlock(*board, caller_);
    return board;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string File(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return Path(name);
  }
  static std::optional<std::string> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A file's bytes, told apart by size and first difference rather than printed whole.
  static ::testing::AssertionResult HoldsBytes(const std::string& path, const std::string& expected) {
    const std::optional<std::string> content = Read(path);
    if (!content) return ::testing::AssertionFailure() << path << " cannot be read";
    if (content->size() != expected.size())
      return ::testing::AssertionFailure() << "size " << content->size() << ", expected " << expected.size();
    const auto [at, _] = std::mismatch(content->begin(), content->end(), expected.begin());
    if (at != content->end()) return ::testing::AssertionFailure() << "differs at byte " << (at - content->begin());
    return ::testing::AssertionSuccess();
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static Words Table(sim::Board& board, std::size_t which) {
    return With(board, [&](sim::AnalogInput& a) { return a.calibration[which]; });
  }
  static std::vector<sim::AnalogInput::TableCommit> Commits(sim::Board& board) {
    return With(board, [](sim::AnalogInput& a) { return a.commits; });
  }
  static void SetReferenceCell(sim::Board& board, uint16_t count) {
    std::lock_guard<std::mutex> lock(board.Mutex());
    board.Eeprom()[0x1DF2] = static_cast<uint8_t>(count);
    board.Eeprom()[0x1DF3] = static_cast<uint8_t>(count >> 8);
  }
  static void Script(sim::Board& board, std::deque<uint16_t> counts) {
    With(board, [&](sim::AnalogInput& a) { a.script.at(0) = std::move(counts); });
  }
  // The four measurements of an automatic calibration: 256 equal readings each.
  static void ScriptSources(sim::Board& board, uint16_t hiBipolar, uint16_t loBipolar, uint16_t hiUnipolar,
                            uint16_t loUnipolar) {
    std::deque<uint16_t> counts;
    for (uint16_t v : {hiBipolar, loBipolar, hiUnipolar, loUnipolar}) counts.insert(counts.end(), 256, v);
    Script(board, std::move(counts));
  }
  static std::vector<LogEntry> BulkOuts(sim::Board& board) {
    std::vector<LogEntry> outs;
    for (const LogEntry& e : board.Log())
      if (e.kind == LogEntry::Kind::BulkOut) outs.push_back(e);
    return outs;
  }
  static std::vector<uint16_t> CommitAddresses(sim::Board& board) {
    std::vector<uint16_t> addresses;
    for (const LogEntry& e : Controls(board, 0xBB)) addresses.push_back(e.setup.value);
    return addresses;
  }
  // The calibration mode of each block write, in order.
  static std::vector<int> ModesWritten(sim::Board& board) {
    std::vector<int> modes;
    for (const LogEntry& e : Controls(board, 0xBE)) modes.push_back(e.data.at(16));
    return modes;
  }
  // The application's block is on the board again, written back by the call's last request.
  void ExpectRestored(sim::Board& board) const {
    EXPECT_EQ(Block(board), caller_);
    const auto log = Controls(board);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().setup.request, 0xBE);
    EXPECT_EQ(log.back().data, caller_);
  }

  fs::path dir_;
  std::vector<uint8_t> caller_;
};

// ---- presence of the table RAM

TEST_F(AdcCalTest, QueryTellsWhetherTheTableRamIsThere) {
  auto board = OpenWithBlock();
  EXPECT_EQ(ADC_QueryCal(0), 0u);
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(SetupFields(log[0].setup), SetupFields({0xC0, 0xBA, 0, 0, 1}));

  // Without the RAM: 50, and a load neither touches the block nor writes a save file.
  With(*board, [](sim::AnalogInput& a) { a.tableRam = false; });
  board->ClearLog();
  EXPECT_EQ(ADC_QueryCal(0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ADC_SetCal(0, ":1TO1:"), ERROR_NOT_SUPPORTED);
  const std::string save = Path("save.bin");
  EXPECT_EQ(ADC_SetCalAndSave(0, ":1TO1:", save.c_str()), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(fs::exists(save));
  for (const LogEntry& e : board->Log()) EXPECT_EQ(e.setup.request, 0xBA);

  // A reply that is not the one byte 0xBB, and a failed query.
  With(*board, [](sim::AnalogInput& a) { a.tableRam = true; });
  board->InjectFault({.match = {.request = 0xBA}, .action = Fault::Action::Short, .amount = 1});
  EXPECT_EQ(ADC_QueryCal(0), ERROR_NOT_SUPPORTED);
  board->InjectFault({.match = {.request = 0xBA}, .error = kBusError});
  EXPECT_EQ(ADC_SetCal(0, ":1TO1:"), kBusError);

  // No converter: 1349 from every function of the family.
  Reopen(kImmediateInputs);
  double ref = 0;
  EXPECT_EQ(ADC_QueryCal(0), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(ADC_SetCal(0, ":1TO1:"), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(ADC_SetCalAndSave(0, ":1TO1:", nullptr), ERROR_BAD_TOKEN_TYPE);
  EXPECT_EQ(ADC_GetCalRefV(0, 0, &ref), ERROR_BAD_TOKEN_TYPE);
}

// A name that cannot be read ends the call through the fault barrier, before the block is
// touched.
TEST_F(AdcCalTest, UnreadableNamesChangeNothing) {
  auto board = OpenWithBlock();
  ProtectedPage page;
  const auto* unreadable = static_cast<const char*>(page.get());
  EXPECT_EQ(ADC_SetCal(0, unreadable), ERROR_INTERNAL_ERROR);
  EXPECT_EQ(ADC_SetCalAndSave(0, ":1TO1:", unreadable), ERROR_INTERNAL_ERROR);
  EXPECT_EQ(ADC_Initialize(0, nullptr, nullptr, unreadable), ERROR_INTERNAL_ERROR);
  for (const LogEntry& e : board->Log()) EXPECT_EQ(e.setup.request, 0xBA);
  EXPECT_EQ(Block(*board), caller_);
  EXPECT_TRUE(Table(*board, kBipolar).empty());
}

// ---- uploads

// A keyword load on either driver: the bipolar then the unipolar table, each under its
// calibration mode, in 65 transfers of 2048 bytes (the first block twice), each committed by
// 0xBB with its word address and count; then the application's block.
TEST_F(AdcCalTest, KeywordLoadUploadsBothTablesBlockByBlock) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    auto board = OpenWithBlock(kAdc64, driver);
    ASSERT_EQ(ADC_SetCal(0, ":1TO1:"), 0u);

    std::vector<uint16_t> addresses = {0};
    for (uint32_t a = 0; a < kTableWords; a += 1024) addresses.push_back(static_cast<uint16_t>(a));
    const auto log = Controls(*board);
    ASSERT_EQ(log.size(), 3 + 2 * (1 + kTransfersPerTable));
    EXPECT_EQ(SetupFields(log[0].setup), SetupFields({0xC0, 0xBA, 0, 0, 1}));
    EXPECT_EQ(SetupFields(log[1].setup), SetupFields({0xC0, 0xD2, 0, 0, 21}));
    std::vector<uint8_t> working(21, 0);
    for (std::size_t table = 0; table < 2; ++table) {
      const std::size_t first = 2 + table * (1 + kTransfersPerTable);
      working[16] = table == 0 ? 5 : 1;  // range byte 0 stays 0
      EXPECT_EQ(log[first].setup.request, 0xBE);
      EXPECT_EQ(log[first].data, working);
      for (uint32_t i = 0; i < kTransfersPerTable; ++i) {
        const LogEntry& commit = log[first + 1 + i];
        EXPECT_EQ(SetupFields(commit.setup), SetupFields({0x40, 0xBB, addresses[i], 1024, 0}));
        EXPECT_TRUE(commit.data.empty());
      }
    }
    ExpectRestored(*board);

    const auto outs = BulkOuts(*board);
    ASSERT_EQ(outs.size(), 2 * kTransfersPerTable);
    const Words identity = Identity();
    for (std::size_t i = 0; i < outs.size(); ++i) {
      const uint16_t at = addresses[i % kTransfersPerTable];
      EXPECT_EQ(outs[i].endpoint, 0x02);
      EXPECT_EQ(outs[i].requested, 2048u);
      ASSERT_EQ(outs[i].data.size(), 2048u);
      EXPECT_EQ(WordsOf(outs[i].data), Words(identity.begin() + at, identity.begin() + at + 1024));
    }
    const auto commits = Commits(*board);
    ASSERT_EQ(commits.size(), 2 * kTransfersPerTable);
    for (std::size_t i = 0; i < commits.size(); ++i) {
      EXPECT_EQ(commits[i].table, i < kTransfersPerTable ? kBipolar : kUnipolar);
      EXPECT_EQ(commits[i].written, 1024u);
    }
    EXPECT_EQ(Table(*board, kBipolar), identity);
    EXPECT_EQ(Table(*board, kUnipolar), identity);
  }
}

// The keywords' tables: the identity, and the nominal line through the reference count from
// the EEPROM (or 65102.80704 when the cell is erased or 0), rounded half to even whatever the
// application's rounding mode, clamped to the counts.
TEST_F(AdcCalTest, KeywordTables) {
  const Words identity = Identity();
  const Words nominalOf65021 = TableOf([](uint32_t r) { return r < 66 ? 0 : r - 66; });
  const struct {
    const char* name;
    std::optional<uint16_t> cell;  // unset: the board's own
    Words expected;
  } cases[] = {
      {":1TO1:", std::nullopt, identity},
      {":NONE:", std::nullopt, identity},
      {":NORM:", 65021, nominalOf65021},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = OpenWithBlock();
    if (c.cell) SetReferenceCell(*board, *c.cell);
    ASSERT_EQ(ADC_SetCal(0, c.name), 0u);
    EXPECT_EQ(Table(*board, kBipolar), c.expected);
    EXPECT_EQ(Table(*board, kUnipolar), c.expected);
  }
  for (uint16_t erased : {uint16_t{0xFFFF}, uint16_t{0}}) {
    SCOPED_TRACE("reference cell " + std::to_string(erased));
    auto board = OpenWithBlock();
    SetReferenceCell(*board, erased);
    UnderEveryRoundingMode([&] {
      With(*board, [](sim::AnalogInput& a) { a.calibration = {}; });
      ASSERT_EQ(ADC_SetCal(0, ":NORM:"), 0u);
      const Words table = Table(*board, kUnipolar);
      EXPECT_EQ(table, Table(*board, kBipolar));
      EXPECT_EQ(table[0], 0);           // -66.08
      EXPECT_EQ(table[67], 1);          // 1.0013
      EXPECT_EQ(table[1000], 935);      // 935.175
      EXPECT_EQ(table[32768], 32743);   // 32743.144
      EXPECT_EQ(table[65087], 65103);   // the reference count, 65102.807
      EXPECT_EQ(table[65535], 65535);   // 65551.37
    });
  }
}

// A partial transfer is sent again from the last 256-word boundary it reached; the board's
// table comes out whole. A board that takes too little to reach the next boundary, again and
// again, ends the load instead of holding it.
TEST_F(AdcCalTest, PartialTransfersResumeFromTheLastBoundary) {
  auto board = OpenWithBlock();
  SetReferenceCell(*board, 65021);
  // The first transfer takes 1948 bytes (974 words: 768 committed), the fourth 400 bytes (200
  // words: none).
  board->InjectFault({.match = {.kind = LogEntry::Kind::BulkOut}, .action = Fault::Action::Short, .amount = 100});
  board->InjectFault({.match = {.kind = LogEntry::Kind::BulkOut}, .action = Fault::Action::Short, .amount = 1648,
                      .skip = 2});
  ASSERT_EQ(ADC_SetCal(0, ":NORM:"), 0u);
  const auto addresses = CommitAddresses(*board);
  ASSERT_EQ(addresses.size(), 2 * kTransfersPerTable + 1);
  EXPECT_EQ(std::vector<uint16_t>(addresses.begin(), addresses.begin() + 6),
            (std::vector<uint16_t>{0, 0, 1024, 2048, 2048, 3072}));
  const auto outs = BulkOuts(*board);
  EXPECT_EQ(outs[0].data.size(), 1948u);
  EXPECT_EQ(outs[3].data.size(), 400u);
  const auto commits = Commits(*board);
  EXPECT_EQ(commits[0].written, 974u);
  EXPECT_EQ(commits[3].written, 200u);
  const Words expected = TableOf([](uint32_t r) { return r < 66 ? 0 : r - 66; });
  EXPECT_EQ(Table(*board, kBipolar), expected);
  EXPECT_EQ(Table(*board, kUnipolar), expected);

  board->ClearLog();
  board->InjectFault({.match = {.kind = LogEntry::Kind::BulkOut}, .action = Fault::Action::Short, .amount = 1600,
                      .count = 0});
  EXPECT_EQ(ADC_SetCal(0, ":1TO1:"), ERROR_GEN_FAILURE);
  EXPECT_EQ(BulkOuts(*board).size(), 2 * 16u);
  ExpectRestored(*board);
}

// A failed upload decides the status even when the other table loads after it; a failed
// commit is a failed upload.
TEST_F(AdcCalTest, AFailedUploadIsAnsweredWhateverFollows) {
  const struct {
    const char* what;
    Fault fault;
    std::size_t failedTable;
  } cases[] = {
      {"fourth transfer of the bipolar table",
       {.match = {.kind = LogEntry::Kind::BulkOut}, .error = kBusError, .skip = 3},
       kBipolar},
      {"first commit of the bipolar table", {.match = {.request = 0xBB}, .error = kBusError}, kBipolar},
      {"last transfer of the unipolar table",
       {.match = {.kind = LogEntry::Kind::BulkOut}, .error = kBusError, .skip = 2 * kTransfersPerTable - 1},
       kUnipolar},
  };
  const Words nominal = TableOf([](uint32_t r) { return r < 66 ? 0 : r - 66; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto board = OpenWithBlock();
    SetReferenceCell(*board, 65021);
    board->InjectFault(c.fault);
    EXPECT_EQ(ADC_SetCal(0, ":NORM:"), kBusError);
    ExpectRestored(*board);
    // The other table was loaded all the same.
    const std::size_t other = c.failedTable == kBipolar ? kUnipolar : kBipolar;
    EXPECT_EQ(Table(*board, other), nominal);
  }
}

// ---- table files

// One table (131072 bytes up to 262143) goes into the table the application's block selects,
// under that block; two tables (262144 bytes or more, the rest ignored) are the bipolar and
// the unipolar table. Shorter files, files that cannot be read and unknown keywords upload
// nothing.
TEST_F(AdcCalTest, TableFiles) {
  const Words first = TableOf([](uint32_t r) { return (r * 7 + 3) & 0xFFFF; });
  const Words second = TableOf([](uint32_t r) { return r ^ 0x5A5A; });
  const std::string one = FileBytes(first);
  const std::string two = one + FileBytes(second);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  const struct {
    std::string name;
    uint32_t status;
    uint8_t callerMode;                             // the application's calibration mode
    std::optional<Words> bipolar, unipolar;         // unset: nothing loaded
  } cases[] = {
      {File("one.bin", one), 0, 5, first, std::nullopt},
      {File("one-unipolar.bin", one + std::string(kTableBytes - 1, 'x')), 0, 0, std::nullopt, first},
      {File("two.bin", two), 0, 0, first, second},
      {File("two-and-more.bin", two + "tail"), 0, 0, first, second},
      {File("short.bin", one.substr(1)), ERROR_HANDLE_EOF, 0, std::nullopt, std::nullopt},
      {File("empty.bin", ""), ERROR_HANDLE_EOF, 0, std::nullopt, std::nullopt},
      {Path("missing.bin"), ERROR_FILE_NOT_FOUND, 0, std::nullopt, std::nullopt},
      {"", ERROR_FILE_NOT_FOUND, 0, std::nullopt, std::nullopt},
      {Path("folder"), 5, 0, std::nullopt, std::nullopt},
      {Path("fifo"), 5, 0, std::nullopt, std::nullopt},
      {":auto:", ERROR_MOD_NOT_FOUND, 0, std::nullopt, std::nullopt},
      {":TABLE:", ERROR_MOD_NOT_FOUND, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    auto board = OpenWithBlock();
    caller_[16] = c.callerMode;
    SetBlock(*board, caller_);
    EXPECT_EQ(ADC_SetCal(0, c.name.c_str()), c.status);
    EXPECT_EQ(Table(*board, kBipolar), c.bipolar.value_or(Words{}));
    EXPECT_EQ(Table(*board, kUnipolar), c.unipolar.value_or(Words{}));
    ExpectRestored(*board);
    const auto modes = ModesWritten(*board);
    if (!c.bipolar && !c.unipolar) {
      EXPECT_TRUE(BulkOuts(*board).empty());
      EXPECT_EQ(modes.size(), 1u);  // the write-back alone
    } else if (c.bipolar && c.unipolar) {
      const auto writes = Controls(*board, 0xBE);
      ASSERT_EQ(writes.size(), 3u);
      EXPECT_EQ(writes[0].data[16], 5);
      EXPECT_EQ(writes[0].data[0], 1);  // the bipolar range code
      EXPECT_EQ(writes[1].data[16], 1);
      EXPECT_EQ(writes[1].data[0], 0);
    } else {
      EXPECT_EQ(modes.size(), 1u);  // uploaded under the application's block
      EXPECT_EQ(BulkOuts(*board).size(), kTransfersPerTable);
    }
  }
}

// ---- the save file

// The save file holds the tables as uploaded: both after a keyword or a two-table file, one
// after a one-table file. A save file that is the source keeps its tables.
TEST_F(AdcCalTest, SaveFileHoldsTheTablesAsUploaded) {
  auto board = OpenWithBlock();
  const std::string save = Path("save.bin");
  ASSERT_EQ(ADC_SetCalAndSave(0, ":1TO1:", save.c_str()), 0u);
  EXPECT_TRUE(HoldsBytes(save, FileBytes(Identity()) + FileBytes(Identity())));

  const Words table = TableOf([](uint32_t r) { return 65535 - r; });
  const std::string one = File("one.bin", FileBytes(table) + "rest");
  ASSERT_EQ(ADC_SetCalAndSave(0, one.c_str(), save.c_str()), 0u);
  EXPECT_TRUE(HoldsBytes(save, FileBytes(table)));

  const Words other = TableOf([](uint32_t r) { return r / 2; });
  const std::string both = FileBytes(table) + FileBytes(other);
  const std::string source = File("both.bin", both);
  ASSERT_EQ(ADC_SetCalAndSave(0, source.c_str(), source.c_str()), 0u);
  EXPECT_TRUE(HoldsBytes(source, both));
  EXPECT_EQ(Table(*board, kBipolar), table);
  EXPECT_EQ(Table(*board, kUnipolar), other);
  ExpectRestored(*board);
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"both.bin", "one.bin", "save.bin"}));
}

// A call that fails leaves an existing save file as it was, and leaves nothing beside it.
TEST_F(AdcCalTest, FailedLoadLeavesTheSaveFileAlone) {
  const struct {
    const char* what;
    const char* source;
    std::function<void(sim::Board&)> arrange;
    uint32_t status;
    bool blockRead = true;
  } cases[] = {
      {"unknown keyword", ":Auto:", [](sim::Board&) {}, ERROR_MOD_NOT_FOUND},
      {"missing file", "missing.bin", [](sim::Board&) {}, ERROR_FILE_NOT_FOUND},
      {"failed upload", ":1TO1:",
       [](sim::Board& b) { b.InjectFault({.match = {.kind = LogEntry::Kind::BulkOut}, .error = kBusError}); },
       kBusError},
      {"failed commit", ":NORM:",
       [](sim::Board& b) { b.InjectFault({.match = {.request = 0xBB}, .error = kBusError, .skip = 100}); },
       kBusError},
      {"block read", ":1TO1:", [](sim::Board& b) { b.InjectFault({.match = {.request = 0xD2}, .error = kBusError}); },
       kBusError, false},
      {"reference outside its window", ":AUTO:",
       [](sim::Board& b) { ScriptSources(b, 61439, 32768, 64000, 0); }, ERROR_INVALID_DATA},
      {"unipolar ground outside its window", ":AUTO:",
       [](sim::Board& b) { ScriptSources(b, 65000, 32768, 64000, 256); }, ERROR_INVALID_DATA},
      {"failed measurement read", ":AUTO:",
       [](sim::Board& b) { b.InjectFault({.match = {.endpoint = 0x86}, .error = kBusError, .skip = 1}); },
       kBusError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto board = OpenWithBlock();
    const std::string save = File("save.bin", "the tables of last week");
    c.arrange(*board);
    const std::string source = c.source[0] == ':' ? c.source : Path(c.source);
    EXPECT_EQ(ADC_SetCalAndSave(0, source.c_str(), save.c_str()), c.status);
    EXPECT_TRUE(HoldsBytes(save, "the tables of last week"));
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"save.bin"});
    if (c.blockRead) ExpectRestored(*board);
  }
  // A save file that cannot be written fails the call, after the tables were loaded.
  auto board = OpenWithBlock();
  EXPECT_EQ(ADC_SetCalAndSave(0, ":1TO1:", Path("no-folder/save.bin").c_str()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Table(*board, kBipolar), Identity());
  ExpectRestored(*board);
}

// ---- automatic calibration

// Each table is measured with the identity loaded: the reference (modes 7, then 3) and ground
// (5, then 1) as 256 conversions of channel 0 each, all averaged; the line through the two
// readings, scaled to the reference count, is the table (moved onto the bipolar counts for the
// bipolar table), clamped to the counts.
TEST_F(AdcCalTest, AutomaticCalibrationMeasuresEachTable) {
  auto board = OpenWithBlock(kAdc64);
  SetReferenceCell(*board, 64880);
  ScriptSources(*board, 65000, 32800, 64000, 100);
  const std::string save = Path("save.bin");
  ASSERT_EQ(ADC_SetCalAndSave(0, ":AUTO:", save.c_str()), 0u);

  const Words bipolar = Table(*board, kBipolar);
  EXPECT_EQ(bipolar[0], 0);           // (-66089.9 + 65536) / 2, clamped
  EXPECT_EQ(bipolar[32800], 32768);   // ground: 0 V
  EXPECT_EQ(bipolar[48900], 48988);   // (32440 + 65536) / 2
  EXPECT_EQ(bipolar[65000], 65208);   // the reference: (64880 + 65536) / 2
  EXPECT_EQ(bipolar[65535], 65535);   // 65747.3, clamped
  const Words unipolar = Table(*board, kUnipolar);
  EXPECT_EQ(unipolar[99], 0);         // -1.02, clamped
  EXPECT_EQ(unipolar[100], 0);
  EXPECT_EQ(unipolar[32050], 32440);
  EXPECT_EQ(unipolar[64000], 64880);
  EXPECT_EQ(unipolar[65535], 65535);  // 66438.5, clamped
  EXPECT_TRUE(HoldsBytes(save, FileBytes(bipolar) + FileBytes(unipolar)));

  // Per table: the block, the identity, the reference, the ground, the measured table.
  EXPECT_EQ(ModesWritten(*board), (std::vector<int>{5, 7, 5, 1, 3, 1, 0}));
  const auto writes = Controls(*board, 0xBE);
  for (std::size_t i : {1u, 2u, 4u, 5u}) {
    SCOPED_TRACE("measurement block " + std::to_string(i));
    std::vector<uint8_t> expected(21, 0);
    expected[0] = i < 3 ? 1 : 0;
    expected[16] = writes[i].data[16];
    expected[17] = 0x04;
    expected[19] = 0xFF;
    EXPECT_EQ(writes[i].data, expected);
  }
  const auto arms = Controls(*board, 0xBC);
  ASSERT_EQ(arms.size(), 4u);
  for (const LogEntry& arm : arms) {
    EXPECT_EQ(SetupFields(arm.setup), SetupFields({0x40, 0xBC, 0, 256, 4}));
    EXPECT_EQ(arm.data, (std::vector<uint8_t>{5, 0, 0, 0}));
  }
  for (const LogEntry& start : Controls(*board, 0xBF))
    EXPECT_EQ(SetupFields(start.setup), SetupFields({0x40, 0xBF, 0, 0, 0}));
  const auto reads = BulkReads(*board);
  ASSERT_EQ(reads.size(), 4u);
  for (const LogEntry& read : reads) EXPECT_EQ(read.requested, 512u);
  const auto commits = Commits(*board);
  ASSERT_EQ(commits.size(), 4 * kTransfersPerTable);
  for (std::size_t i = 0; i < commits.size(); ++i)
    EXPECT_EQ(commits[i].table, i < 2 * kTransfersPerTable ? kBipolar : kUnipolar);
  ExpectRestored(*board);
}

// Readings at the edges of their windows pass; outside them the load ends with 13. A failed
// measurement read ends it with its status. The tables loaded before stay.
TEST_F(AdcCalTest, AutomaticCalibrationWindowsAndFailures) {
  const Words identity = Identity();
  const struct {
    const char* what;
    uint16_t hi0, lo0, hi1, lo1;
    uint32_t status;
    bool bipolarMeasured;  // else the identity of the pass start
    bool unipolarLoaded;   // the pass began: its identity at least
  } cases[] = {
      {"all at their edges", 61440, 32512, 61440, 255, 0, true, true},
      {"bipolar ground at its top", 65000, 33023, 64000, 0, 0, true, true},
      {"reference below 61440", 61439, 32768, 64000, 0, ERROR_INVALID_DATA, false, false},
      {"bipolar ground below 32512", 65000, 32511, 64000, 0, ERROR_INVALID_DATA, false, false},
      {"bipolar ground above 33023", 65000, 33024, 64000, 0, ERROR_INVALID_DATA, false, false},
      {"unipolar reference below 61440", 65000, 32768, 61439, 0, ERROR_INVALID_DATA, true, true},
      {"unipolar ground above 255", 65000, 32768, 64000, 256, ERROR_INVALID_DATA, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto board = OpenWithBlock();
    ScriptSources(*board, c.hi0, c.lo0, c.hi1, c.lo1);
    EXPECT_EQ(ADC_SetCal(0, ":AUTO:"), c.status);
    ExpectRestored(*board);
    const Words bipolar = Table(*board, kBipolar);
    EXPECT_EQ(bipolar != identity, c.bipolarMeasured);
    const Words unipolar = Table(*board, kUnipolar);
    EXPECT_EQ(!unipolar.empty(), c.unipolarLoaded);
    if (c.status != 0 && c.unipolarLoaded) {
      EXPECT_EQ(unipolar, identity);
    }
  }

  // The samples of a measurement that arrive in parts are joined; a read that fails is not a
  // reading of zeros.
  auto board = OpenWithBlock();
  ScriptSources(*board, 65000, 32768, 64000, 0);
  board->InjectFault({.match = {.endpoint = 0x86}, .action = Fault::Action::Short, .amount = 300});
  ASSERT_EQ(ADC_SetCal(0, ":AUTO:"), 0u);
  EXPECT_EQ(Table(*board, kUnipolar)[64000], sim::ReferenceCountFor(9.9));
  board = OpenWithBlock();
  ScriptSources(*board, 65000, 32768, 64000, 0);
  board->InjectFault({.match = {.endpoint = 0x86}, .error = kBusError, .skip = 3});
  EXPECT_EQ(ADC_SetCal(0, ":AUTO:"), kBusError);
  EXPECT_EQ(Table(*board, kUnipolar), identity);
  ExpectRestored(*board);
}

// End to end: a converter with an offset and a gain error reads its inputs wrong; after the
// automatic calibration on its ground and reference sources, scans read them right.
TEST_F(AdcCalTest, AutomaticCalibrationCorrectsTheScans) {
  auto board = Reopen(kAdc16);
  With(*board, [](sim::AnalogInput& a) {
    a.gain = 0.995;
    a.offsetCounts = 120;
  });
  uint8_t codes[16] = {1, 0};  // channel 0 on -10..+10 V, channel 1 on 0..10 V
  ASSERT_EQ(ADC_RangeAll(0, codes, 0), 0u);
  ASSERT_EQ(ADC_SetScanLimits(0, 0, 1), 0u);
  SetVolts(*board, 0, 3.0);
  SetVolts(*board, 1, 7.0);
  double volts[2] = {};
  ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
  EXPECT_GT(std::abs(volts[0] - 3.0), 0.01);
  EXPECT_GT(std::abs(volts[1] - 7.0), 0.01);
  double reference = 0;
  ASSERT_EQ(ADC_GetCalRefV(0, 1, &reference), 0u);
  EXPECT_GT(std::abs(reference - 9.9), 0.01);

  ASSERT_EQ(ADC_SetCal(0, ":AUTO:"), 0u);
  ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
  EXPECT_NEAR(volts[0], 3.0, 0.001);
  EXPECT_NEAR(volts[1], 7.0, 0.001);
  ASSERT_EQ(ADC_GetCalRefV(0, 1, &reference), 0u);
  EXPECT_NEAR(reference, 9.9, 0.001);
  ASSERT_EQ(ADC_GetCalRefV(0, 0, &reference), 0u);
  EXPECT_NEAR(reference, 0.0, 0.001);
}

// ---- the calibration sources in volts

// The source through the range code the application set for group 0 (bipolar: modes 5 and 7,
// else 1 and 3), as a software scan of 256 conversions of channel 0; the block comes back.
TEST_F(AdcCalTest, SourceReadingsInVolts) {
  const struct {
    uint8_t rangeByte;
    uint32_t index;
    uint8_t mode;
    double volts;
  } cases[] = {
      {0x01, 0, 5, 0.0},
      {0x09, 1, 7, sim::CountsForVolts(9.9, 1) / 32768.0 * 10 - 10},
      {0x00, 0, 1, 0.0},
      {0x00, 1, 3, sim::CountsForVolts(9.9, 0) / 65536.0 * 10},
      {0x06, 1, 3, 65535 / 65536.0},  // 0..1 V: the reference is beyond the range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("range byte " + std::to_string(c.rangeByte) + ", source " + std::to_string(c.index));
    auto board = OpenWithBlock(kAdc64);
    caller_[0] = c.rangeByte;
    SetBlock(*board, caller_);
    double volts = -1;
    ASSERT_EQ(ADC_GetCalRefV(0, c.index, &volts), 0u);
    EXPECT_DOUBLE_EQ(volts, c.volts);
    const auto writes = Controls(*board, 0xBE);
    ASSERT_EQ(writes.size(), 3u);
    std::vector<uint8_t> working(21, 0);
    working[0] = c.rangeByte;
    working[16] = c.mode;
    working[19] = 0xFF;
    EXPECT_EQ(writes[0].data, working);
    EXPECT_EQ(Controls(*board, 0xBC).at(0).setup.index, 256);
    ExpectRestored(*board);
  }
}

// 1413 for a source that is none, before anything is sent; a failed block write or scan is
// answered, the block comes back and nothing is written to the caller.
TEST_F(AdcCalTest, SourceReadingFailures) {
  auto board = OpenWithBlock();
  double volts = -1;
  EXPECT_EQ(ADC_GetCalRefV(0, 2, &volts), ERROR_INVALID_INDEX);
  EXPECT_TRUE(board->Log().empty());

  const struct {
    const char* what;
    Fault fault;
  } cases[] = {
      {"working block", {.match = {.request = 0xBE}, .error = kBusError}},
      {"scan's block", {.match = {.request = 0xBE}, .error = kBusError, .skip = 1}},
      {"scan's read", {.match = {.endpoint = 0x86}, .error = kBusError}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Channels up to 255 in the application's block: a scan under it would write entries far
    // beyond the board's 160 channels.
    board = OpenWithBlock(kAdc160);
    caller_[18] = 0xF8;
    caller_[20] = 0xFC;
    SetBlock(*board, caller_);
    board->InjectFault(c.fault);
    EXPECT_EQ(ADC_GetCalRefV(0, 1, &volts), kBusError);
    EXPECT_EQ(volts, -1);
    ExpectRestored(*board);
  }
  board->ClearLog();
  board->InjectFault({.match = {.request = 0xD2}, .error = kBusError});
  EXPECT_EQ(ADC_GetCalRefV(0, 0, &volts), kBusError);
  EXPECT_TRUE(Controls(*board, 0xBE).empty());
}

// ---- configuration block and calibration in one call

TEST_F(AdcCalTest, InitializeWritesTheBlockThenLoads) {
  // Nothing to do: 0 without traffic, whatever the device index.
  auto board = OpenWithBlock();
  for (uint32_t index : {0u, 31u, 32u, 0xFFFFFFFEu}) EXPECT_EQ(ADC_Initialize(index, nullptr, nullptr, nullptr), 0u);
  EXPECT_TRUE(board->Log().empty());

  std::vector<uint8_t> block(20, 0);
  block[0] = 1;
  block[18] = 0x30;
  block[19] = 3;
  uint32_t size = 20;
  ASSERT_EQ(ADC_Initialize(0, block.data(), &size, ":1TO1:"), 0u);
  EXPECT_EQ(Block(*board), block);
  EXPECT_EQ(Table(*board, kBipolar), Identity());
  EXPECT_EQ(Controls(*board).front().setup.request, 0xBE);

  // Size 0: no block written.
  board = OpenWithBlock();
  size = 0;
  ASSERT_EQ(ADC_Initialize(0, block.data(), &size, nullptr), 0u);
  EXPECT_TRUE(board->Log().empty());
  // The block write's failure ends the call.
  size = 19;
  EXPECT_EQ(ADC_Initialize(0, block.data(), &size, ":1TO1:"), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 20u);
  EXPECT_TRUE(board->Log().empty());
  // The load's status is the result.
  With(*board, [](sim::AnalogInput& a) { a.tableRam = false; });
  size = 20;
  EXPECT_EQ(ADC_Initialize(0, block.data(), &size, ":1TO1:"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(Block(*board), block);
  EXPECT_EQ(ADC_Initialize(0, nullptr, nullptr, ":1TO1:"), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace vortaq::test
