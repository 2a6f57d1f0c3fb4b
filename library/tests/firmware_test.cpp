// Firmware download to simulated FX2 controllers, the firmware list and HEX file readers, and the
// controller restart.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/device_table.h"
#include "firmware.h"
#include "platform/sim/board_fx2.h"
#include "support/sim_fixture.h"

namespace vortaq::test {
namespace {

namespace fs = std::filesystem;
using sim::Driver;
using sim::Fault;
using sim::Fx2Controller;
using Bytes = std::vector<uint8_t>;
using Step = Fx2Controller::Step;

// Interface class that ends every path built by Fx2(). The download picks its targets by this
// class as well as by product, so a board without it stays out of reach even when its product
// matches.
const std::string kCyUsbDrvClass = "#{ae18aa60-7f6a-11d4-97dd-00010229b959}";

// Two images with correct records.
const std::string kImageA =
    ":03000000020006F5\r\n"        // 3 bytes at 0x0000
    ":020000040001F9\r\n"          // extended linear address: not applied
    ":04010000DEADBEEFC3\r\n"      // 4 bytes at 0x0100
    ":00001000F0\r\n"              // a data record without data
    ":00000001FF\r\n";             // end of file
// Chunks keep file order, not address order, so 0x0010 stays last, and a data record without data
// still gives an empty chunk. The extended address and end-of-file records give none. The first
// string needs its explicit length, because the embedded zero byte would otherwise cut it to one
// byte.
const THexChunks kChunksA = {{0x0000, std::string("\x02\x00\x06", 3)}, {0x0100, "\xDE\xAD\xBE\xEF"}, {0x0010, ""}};
const std::string kImageB = ":01123400A514\n:00000001FF\n";  // 0xA5 at 0x1234
const THexChunks kChunksB = {{0x1234, "\xA5"}};
// The bytes 03 00 00 00 02 00 06 sum to 0x0B, so the checksum has to be 0xF5. With 0xF4 the total
// is 0xFF instead of 0x00 and the record is refused.
const std::string kBadChecksum = ":03000000020006F4\n";

// Gives each test a scratch directory for its list and HEX files, plus helpers that plug boards
// waiting for firmware and collect what was written to them.
class FirmwareTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Process id and test name together keep test processes running at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("vortaq-fw-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an interrupted run with the same process id and test name left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    SimTest::TearDown();
  }

  // Writes `content` byte for byte and returns the full path. Binary mode keeps the line endings
  // exactly as the case spells them, and the temporary stream is flushed and closed by the end of
  // its statement, so the file is complete before anyone reads it. An existing file of that name
  // is overwritten.
  std::string File(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // An FX2 controller waiting for its firmware, enumerated at `path` under the CyUSB driver's class.
  std::shared_ptr<sim::Board> Fx2(uint16_t pid, const std::string& pathStart) {
    return Bus().Plug({.pid = pid, .driver = Driver::Loader, .path = pathStart + kCyUsbDrvClass});
  }

  // The 0xA0 writes a board received: (wValue, data), and that each went out as a vendor write
  // through the expected driver.
  static std::vector<std::pair<uint16_t, Bytes>> LoadWrites(sim::Board& board, bool cyusb = true) {
    std::vector<std::pair<uint16_t, Bytes>> writes;
    for (const sim::LogEntry& e : Controls(board, 0xA0)) {
      // 0x40 is a host-to-device vendor request addressed to the device itself.
      EXPECT_EQ(e.setup.requestType, 0x40);
      EXPECT_EQ(e.setup.index, 0);
      EXPECT_EQ(e.cyusb, cyusb);
      writes.push_back({e.setup.value, e.data});
    }
    return writes;
  }

  fs::path dir_;
};

// The writes expected for image A: a 1 to 0xE600 holds the CPU, the chunks follow in file order,
// and a 0 to 0xE600 lets it run. The empty chunk is still sent, as a write without data.
const std::vector<std::pair<uint16_t, Bytes>> kWritesA = {
    {0xE600, {0x01}}, {0x0000, {0x02, 0x00, 0x06}}, {0x0100, {0xDE, 0xAD, 0xBE, 0xEF}}, {0x0010, {}}, {0xE600, {0x00}}};
// The same download as the controller sees it; the last number of each step is its byte count.
const std::vector<Step> kStepsA = {
    {Step::Hold, 0xE600, 1}, {Step::Load, 0x0000, 3}, {Step::Load, 0x0100, 4}, {Step::Load, 0x0010, 0}, {Step::Run, 0xE600, 1}};

// ---- list and file readers --------------------------------------------------------------

TEST_F(FirmwareTest, ListLines) {
  const std::string a = File("a.hex", kImageA);
  const std::string b = File("b.hex", kImageB);
  // Splitting at the last "=" would take part of the path into the product number, and the line
  // would be lost.
  const std::string withEquals = File("x=y.hex", kImageB);
  const std::string bad = File("bad.hex", kBadChecksum);
  struct Case {
    std::string list;
    std::vector<std::pair<uint16_t, THexChunks>> table;
  };
  // The key is one to four hex digits and its top bit is dropped: 8001 becomes 0x0001 and ffff
  // becomes 0x7FFF. CR, LF or both end a line, and a line starting with ";" is skipped. An
  // unusable line is dropped alone: the bad checksum under 0003 does not cost the list its entry
  // for 0004.
  const Case cases[] = {
      {"8001=" + a, {{0x0001, kChunksA}}},
      {"8001=" + a + "\r\nffff=" + b + "\r\n", {{0x0001, kChunksA}, {0x7FFF, kChunksB}}},
      {"1=" + a + "\n\n;0002=" + b + "\n", {{0x0001, kChunksA}}},
      {"0002=" + withEquals, {{0x0002, kChunksB}}},  // only the first "=" splits
      {"0003=" + bad + "\r0004=" + b, {{0x0004, kChunksB}}},
      {" 8001=" + a, {}},                   // nothing on a line is trimmed
      {"8001 =" + a, {}},
      {"8001=" + a + " ", {}},              // no such file
      {"18001=" + a, {}},                   // five digits
      {"0x01=" + a, {}},
      {"=" + a, {}},
      {"8001=", {}},
      {"8001", {}},
      {"8001=" + (dir_ / "missing.hex").string(), {}},
      {"8001=" + dir_.string(), {}},        // a directory
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint16_t, THexChunks>> table;
    for (const TPIDFirmData& entry : BuildFirmwareTable(c.list)) table.push_back({entry.PID, entry.FirmContent});
    EXPECT_EQ(table, c.table) << c.list;
  }
}

// An image is taken whole or not at all: one bad record empties the result even after a good one.
// The end-of-file record may be missing. Blanks are accepted before the first record and after the
// last, but between records only completely empty lines are.
TEST_F(FirmwareTest, HexFileForms) {
  struct Case {
    const char* what;
    std::string content;
    THexChunks chunks;
  };
  const Case cases[] = {
      {"CR LF", ":01123400A514\r\n:00000001FF\r\n", kChunksB},
      {"LF", ":01123400A514\n:00000001FF\n", kChunksB},
      {"CR", ":01123400A514\r:00000001FF\r", kChunksB},
      {"lower case", ":01123400a514\n", kChunksB},
      {"blank lines first", "\r\n\r\n  \t\n:01123400A514", kChunksB},
      {"blanks at the end", ":01123400A514\n:00000001FF  \t\r\n\r\n ", kChunksB},
      {"blank lines between", ":01123400A514\n\n\n:00000001FF", kChunksB},
      {"a blank inside a line", ":01123400 A514\n", {}},
      {"a blank line with a blank", ":01123400A514\n \n:00000001FF", {}},
      {"a bad checksum after a good record", ":01123400A514\n" + kBadChecksum, {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadHexImage(File("f.hex", c.content)), c.chunks) << c.what;
}

TEST_F(FirmwareTest, ReadWholeFileReadsEveryByteOfRegularFilesOnly) {
  // The explicit length keeps the text behind the zero byte. Zero, CR LF, 0x1A and 0xFF would each
  // show up a reader that stops early or converts text.
  const std::string content("a\0b\r\n\x1A\xFF end", 11);
  EXPECT_EQ(ReadWholeFile(File("bin", content), 100), content);
  // The limit is inclusive: 10 bytes pass a limit of 10, and 11 throw.
  EXPECT_EQ(ReadWholeFile(File("limit", std::string(10, 'x')), 10), std::string(10, 'x'));
  EXPECT_THROW(ReadWholeFile(File("over", std::string(11, 'x')), 10), std::runtime_error);
  EXPECT_THROW(ReadWholeFile((dir_ / "missing").string(), 100), std::runtime_error);
  EXPECT_THROW(ReadWholeFile(dir_.string(), 100), std::runtime_error);
  // One byte over the limit. In a list, such a file must simply leave no entry; no exception may
  // come out of BuildFirmwareTable.
  const std::string large(kMaxHexFileSize + 1, '\n');
  EXPECT_TRUE(BuildFirmwareTable("1=" + File("large.hex", large)).empty());

  // A FIFO with no writer would block an open for reading: it is opened without waiting and refused.
  const fs::path fifo = dir_ / "fifo";
  // Asserted because a path that does not exist would also give an empty table, and the check
  // below would then prove nothing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read on another thread, so that a blocked open shows up as a time-out here.
  auto read = std::async(std::launch::async, [&] { return BuildFirmwareTable("1=" + fifo.string()).size(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "reading a FIFO hangs";
  EXPECT_EQ(read.get(), 0u);
}

// The file a list line names is swapped for a FIFO and back, over and over, while downloads
// run: each download reads the path once and ends with its count, none waits on the FIFO.
TEST_F(FirmwareTest, APathSwappedForAFifoNeverHoldsUpTheDownload) {
  Fx2(0x0001, "\\\\?\\usb#vid_04b4&pid_0001#a");
  const fs::path image = File("image.hex", kImageB);
  const fs::path fifo = dir_ / "fifo";
  const fs::path named = dir_ / "named.hex";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      // Each pass moves the image to the shared name and back, then the FIFO. A download may
      // therefore find the image, the FIFO or nothing under that name.
      for (const fs::path& which : {image, fifo}) {
        std::error_code ignored;
        fs::rename(which, named, ignored);
        fs::rename(named, which, ignored);
      }
    }
  });
  int ended = 0;
  // Declared outside the loop so that a download still stuck at the break can be released further
  // down. After a normal round get() leaves the future invalid, and the release loop is skipped.
  std::future<std::pair<uint32_t, uint32_t>> download;
  for (int round = 0; round < 300; ++round) {
    download = std::async(std::launch::async, [&] {
      const uint32_t count = VORTAQ_UploadD15LoFirmwaresByPID(("1=" + named.string()).c_str());
      return std::pair{count, platform::GetLastErrorValue()};
    });
    if (download.wait_for(std::chrono::seconds(10)) != std::future_status::ready) break;
    const auto [count, error] = download.get();
    // The count is 1 when the read met the image and 0 when it met the FIFO or no file; neither
    // outcome is reported as an error.
    EXPECT_LE(count, 1u);
    EXPECT_EQ(error, 0u);
    ++ended;
  }
  stop = true;
  // Joined first, so that the names no longer move while a stuck download is being released.
  swapper.join();
  // A download caught waiting on the FIFO is let go (a writer opens it), so that the test ends.
  while (download.valid() && download.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const fs::path& which : {named, fifo}) {
      // Without O_NONBLOCK this open would itself wait when no reader is there; with it, the open
      // fails at once and the loop tries again.
      const int fd = ::open(which.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_EQ(ended, 300) << "a download waited on the FIFO";
}

// ---- download ---------------------------------------------------------------------------

TEST_F(FirmwareTest, DownloadHoldsLoadsAndRunsEachMatchingBoard) {
  const std::string a = File("a.hex", kImageA);
  auto upper = Fx2(0x0001, "\\\\?\\USB#VID_04B4&PID_0001#A");
  auto other = Fx2(0x0002, "\\\\?\\usb#vid_04b4&pid_0002#b");
  auto lower = Fx2(0x8001, "\\\\?\\usb#vid_04b4&pid_8001#c");
  // A running board of the same product under the library's own class is not touched.
  auto running = PlugAndScan(0x8001);

  // A leftover error, so that the zero below proves the call cleared it.
  platform::SetLastErrorValue(31);
  EXPECT_EQ(VORTAQ_UploadD15LoFirmwaresByPID(("8001=" + a + "\r\n").c_str()), 2u);
  EXPECT_EQ(platform::GetLastErrorValue(), 0u);

  for (auto* board : {upper.get(), lower.get()}) {
    EXPECT_EQ(LoadWrites(*board), kWritesA) << board->Path();
    const Fx2Controller& fx2 = board->State<Fx2Controller>();
    EXPECT_EQ(fx2.steps, kStepsA);
    EXPECT_FALSE(fx2.cpuHeld);
    EXPECT_FALSE(fx2.ramWrittenWhileRunning);
    EXPECT_EQ(Bytes(fx2.ram.begin() + 0x100, fx2.ram.begin() + 0x104), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  }
  EXPECT_TRUE(other->Log().empty());
  // A simulated controller waiting for firmware starts out held, so the released CPUs above are
  // the work of the run step.
  EXPECT_TRUE(other->State<Fx2Controller>().cpuHeld);
  EXPECT_TRUE(Controls(*running, 0xA0).empty());
}

TEST_F(FirmwareTest, TheLastUsableLineForAProductWins) {
  const std::string a = File("a.hex", kImageA);
  const std::string b = File("b.hex", kImageB);
  const std::string bad = File("bad.hex", kBadChecksum);
  auto board = Fx2(0x0001, "\\\\?\\usb#vid_04b4&pid_0001#a");

  // Both lines mean product 0x0001, and the later one replaces the earlier, so only image B is
  // loaded.
  EXPECT_EQ(VORTAQ_UploadD15LoFirmwaresByPID(("0001=" + a + "\n8001=" + b).c_str()), 1u);
  EXPECT_EQ(board->State<Fx2Controller>().steps,
            (std::vector<Step>{{Step::Hold, 0xE600, 1}, {Step::Load, 0x1234, 1}, {Step::Run, 0xE600, 1}}));

  // Steps accumulate over downloads; without clearing them the second comparison would see both.
  board->State<Fx2Controller>().steps.clear();
  // The later line has a bad file and makes no entry, so it does not displace image A.
  EXPECT_EQ(VORTAQ_UploadD15LoFirmwaresByPID(("0001=" + a + "\n8001=" + bad).c_str()), 1u);
  EXPECT_EQ(board->State<Fx2Controller>().steps, kStepsA);
}

TEST_F(FirmwareTest, AFailedHoldOrLoadStopsThatBoardOnly) {
  const std::string list = "1=" + File("a.hex", kImageA);
  auto holdFails = Fx2(0x0001, "\\\\?\\usb#vid_04b4&pid_0001#a");
  auto loadFails = Fx2(0x0001, "\\\\?\\usb#vid_04b4&pid_0001#b");
  auto openFails = Fx2(0x0001, "\\\\?\\usb#vid_04b4&pid_0001#c");
  auto fine = Fx2(0x0001, "\\\\?\\usb#vid_04b4&pid_0001#d");
  holdFails->InjectFault({.match = {.request = 0xA0}, .error = 31});
  // Skipping two lets the hold and the record at 0x0000 through; the third write, for 0x0100,
  // fails.
  loadFails->InjectFault({.match = {.request = 0xA0}, .error = 31, .skip = 2});  // the second record
  openFails->FailOpens(1);

  // Only boards that went through the whole sequence are counted, and failures on the others do
  // not surface in the error value.
  EXPECT_EQ(VORTAQ_UploadD15LoFirmwaresByPID(list.c_str()), 1u);
  EXPECT_EQ(platform::GetLastErrorValue(), 0u);

  // A failed hold ends the attempt after that one write: nothing is loaded into a CPU that may
  // still be running.
  EXPECT_EQ(Controls(*holdFails, 0xA0).size(), 1u);
  EXPECT_TRUE(holdFails->State<Fx2Controller>().steps.empty());
  // The load stops at the failed record and the CPU stays held.
  EXPECT_EQ(Controls(*loadFails, 0xA0).size(), 3u);
  EXPECT_EQ(loadFails->State<Fx2Controller>().steps,
            (std::vector<Step>{{Step::Hold, 0xE600, 1}, {Step::Load, 0x0000, 3}}));
  EXPECT_TRUE(loadFails->State<Fx2Controller>().cpuHeld);
  EXPECT_TRUE(openFails->Log().empty());
  EXPECT_EQ(fine->State<Fx2Controller>().steps, kStepsA);
}

TEST_F(FirmwareTest, ListTextFromTheCaller) {
  auto board = Fx2(0x0001, "\\\\?\\usb#vid_04b4&pid_0001#a");
  for (const char* list : {static_cast<const char*>(nullptr), "", "\r\n;nothing\r\n"}) {
    platform::SetLastErrorValue(87);
    EXPECT_EQ(VORTAQ_UploadD15LoFirmwaresByPID(list), 0u);
    EXPECT_EQ(platform::GetLastErrorValue(), 0u);
  }
  EXPECT_TRUE(board->Log().empty());

  // A pointer to unreadable memory must come back as an error, not bring the process down.
  ProtectedPage unreadable;
  EXPECT_EQ(VORTAQ_UploadD15LoFirmwaresByPID(static_cast<const char*>(unreadable.get())), 0u);
  EXPECT_EQ(platform::GetLastErrorValue(), ERROR_INTERNAL_ERROR);

  // A list whose terminator is the last byte before an unreadable page is read whole.
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  const std::string list = "1=" + File("a.hex", kImageA);
  // Places the terminator on the last readable byte. With a page of 4096 and a list of 30
  // characters, the text starts at 4065 and its zero lies at 4095, so reading even one byte
  // further would fault.
  char* text = pages + page - list.size() - 1;
  std::memcpy(text, list.c_str(), list.size() + 1);
  EXPECT_EQ(VORTAQ_UploadD15LoFirmwaresByPID(text), 1u);
  EXPECT_EQ(platform::GetLastErrorValue(), 0u);
  munmap(pages, 2 * page);
}

// ---- controller restart -----------------------------------------------------------------

TEST_F(FirmwareTest, ResetChipHoldsThenRunsTheController) {
  auto board = PlugAndScan(0x8001, Driver::WinUSB);
  EXPECT_EQ(VORTAQ_ResetChip(0), 0u);
  // The restart is the download's hold and run without any load between them, here sent through
  // WinUSB.
  EXPECT_EQ(LoadWrites(*board, false),
            (std::vector<std::pair<uint16_t, Bytes>>{{0xE600, {0x01}}, {0xE600, {0x00}}}));
  EXPECT_EQ(board->State<Fx2Controller>().steps,
            (std::vector<Step>{{Step::Hold, 0xE600, 1}, {Step::Run, 0xE600, 1}}));

  board->ClearLog();
  board->InjectFault({.match = {.request = 0xA0}, .error = 5});
  EXPECT_EQ(VORTAQ_ResetChip(0), 5u);
  // When the hold fails, its error is returned and the run write is not attempted.
  EXPECT_EQ(Controls(*board, 0xA0).size(), 1u);

  // No board is bound at index 3, which gives a different error from a failed transfer.
  EXPECT_EQ(VORTAQ_ResetChip(3), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(VORTAQ_UploadFirmware(), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace vortaq::test
