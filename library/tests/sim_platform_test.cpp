// The Linux platform functions that need no board: the thread's last-error value and identity,
// its words, the watch on its end, the guarded copies of caller memory, whole-file reads and
// replacements, and the VORTAQ_SIM_BOARDS list.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/errors.h"
#include "platform/sim/sim.h"
#include "platform/sim/thread_end/thread_end.h"

namespace {

using namespace vortaq;

TEST(SimThread, LastErrorValueBelongsToTheThread) {
  platform::SetLastErrorValue(1167);
  std::future<uint32_t> other = std::async(std::launch::async, [] {
    const uint32_t before = platform::GetLastErrorValue();
    platform::SetLastErrorValue(5);
    return before;
  });
  EXPECT_EQ(other.get(), 0u);  // a new thread starts at 0 and does not see ours
  EXPECT_EQ(platform::GetLastErrorValue(), 1167u);
}

TEST(SimThread, AThreadWordHoldsSixtyFourBitsPerThread) {
  const platform::ThreadWord word;
  word.Set(0xFEDCBA9876543210ull);
  std::future<uint64_t> other = std::async(std::launch::async, [&] {
    const uint64_t before = word.Get();
    word.Set(7);
    return before;
  });
  EXPECT_EQ(other.get(), 0u);
  EXPECT_EQ(word.Get(), 0xFEDCBA9876543210ull);
}

// A word that cannot be made is an error, never a word that silently keeps nothing or shares
// another's storage: every word made before it keeps a value of its own, and so does what else
// the thread keeps (its last-error value and identity). In a child process, whose words it may
// use up.
TEST(SimThread, AThreadWordThatCannotBeMadeThrows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::SetLastErrorValue(0x5EEDu);
        std::vector<std::unique_ptr<platform::ThreadWord>> words;
        try {
          for (int i = 0; i < 100'000; ++i) words.push_back(std::make_unique<platform::ThreadWord>());
          std::_Exit(2);
        } catch (const std::system_error&) {
        }
        auto value = [](std::size_t i) { return (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull; };
        for (std::size_t i = 0; i < words.size(); ++i) words[i]->Set(value(i));
        for (std::size_t i = 0; i < words.size(); ++i)
          if (words[i]->Get() != value(i)) std::_Exit(3);
        // The thread's identity is first looked up here, after the words were set.
        if (platform::GetLastErrorValue() != 0x5EEDu ||
            platform::CurrentThreadId() != static_cast<uint32_t>(::syscall(SYS_gettid)))
          std::_Exit(4);
        std::_Exit(words.empty() ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The watch on threads' ends for the library (thread_end/), as an unload meets it: the unload's
// stop waits for a hook under way, and once it returns no hook runs, also for a thread that was
// watched before it and ends after it.
namespace ending {
std::atomic<int> hooksRun{0};
std::promise<void> entered;
std::shared_future<void> mayReturn;

void HeldHook() {
  if (hooksRun.fetch_add(1) == 0) entered.set_value();
  mayReturn.wait_for(std::chrono::seconds(10));
}
}  // namespace ending

TEST(SimThreadEnd, TheStopWaitsForTheHooksUnderWayAndNoneRunsAfterIt) {
  using namespace std::chrono_literals;
  std::promise<void> release, watchedAndWaiting, endNow;
  ending::mayReturn = release.get_future().share();
  std::thread inHook([] { ASSERT_EQ(vortaq_watch_thread_end(ending::HeldHook), 0); });
  ASSERT_EQ(ending::entered.get_future().wait_for(5s), std::future_status::ready);
  std::thread watchedBefore([&] {
    EXPECT_EQ(vortaq_watch_thread_end(ending::HeldHook), 0);
    watchedAndWaiting.set_value();
    endNow.get_future().wait_for(10s);
  });
  watchedAndWaiting.get_future().wait();

  auto stopped = std::make_shared<std::promise<void>>();
  auto stopReturned = stopped->get_future();
  std::thread([stopped] {
    vortaq_stop_watching_thread_ends();
    stopped->set_value();
  }).detach();
  EXPECT_EQ(stopReturned.wait_for(200ms), std::future_status::timeout) << "the stop did not wait for the hook";
  release.set_value();
  EXPECT_EQ(stopReturned.wait_for(5s), std::future_status::ready);
  inHook.join();
  endNow.set_value();
  watchedBefore.join();
  EXPECT_EQ(ending::hooksRun.load(), 1);
}

TEST(SimThread, ThreadIdIsTheKernelThreadId) {
  const auto own = static_cast<uint32_t>(::syscall(SYS_gettid));
  EXPECT_EQ(platform::CurrentThreadId(), own);
  std::future<std::pair<uint32_t, uint32_t>> other = std::async(std::launch::async, [] {
    return std::pair{platform::CurrentThreadId(), static_cast<uint32_t>(::syscall(SYS_gettid))};
  });
  const auto [reported, actual] = other.get();
  EXPECT_EQ(reported, actual);
  EXPECT_NE(reported, own);
}

// Three pages: readable and writable, read-only, inaccessible.
class CallerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<uint8_t*>(p);
    std::memset(base_, 0x5A, 2 * page_);
    ASSERT_EQ(::mprotect(ReadOnly(), page_, PROT_READ), 0);
    ASSERT_EQ(::mprotect(NoAccess(), page_, PROT_NONE), 0);
  }
  void TearDown() override { ::munmap(base_, 3 * page_); }

  uint8_t* Writable() { return base_; }
  uint8_t* ReadOnly() { return base_ + page_; }
  uint8_t* NoAccess() { return base_ + 2 * page_; }

  std::size_t page_ = 0;
  uint8_t* base_ = nullptr;
};

TEST_F(CallerMemory, CopiesSucceedOnlyWhereTheCallerMemoryAllowsThem) {
  uint8_t local[16];
  const uint8_t pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  EXPECT_TRUE(platform::CopyToCaller(Writable(), pattern, sizeof pattern));
  EXPECT_TRUE(platform::CopyFromCaller(local, Writable(), sizeof local));
  EXPECT_EQ(std::memcmp(local, pattern, sizeof pattern), 0);

  EXPECT_TRUE(platform::CopyFromCaller(local, ReadOnly(), sizeof local));
  EXPECT_EQ(local[0], 0x5A);
  EXPECT_FALSE(platform::CopyToCaller(ReadOnly(), pattern, sizeof pattern));
  EXPECT_EQ(ReadOnly()[0], 0x5A);

  EXPECT_FALSE(platform::CopyFromCaller(local, NoAccess(), sizeof local));
  EXPECT_FALSE(platform::CopyToCaller(NoAccess(), pattern, sizeof pattern));
  EXPECT_FALSE(platform::CopyFromCaller(local, nullptr, sizeof local));
}

TEST_F(CallerMemory, ARangeThatRunsIntoABadPageFails) {
  std::vector<uint8_t> local(64);
  EXPECT_FALSE(platform::CopyFromCaller(local.data(), ReadOnly() + page_ - 32, local.size()));
  EXPECT_FALSE(platform::CopyToCaller(Writable() + page_ - 32, local.data(), local.size()));
  EXPECT_TRUE(platform::CopyFromCaller(local.data(), Writable() + page_ - 32, local.size()));
}

TEST_F(CallerMemory, ZeroLengthCopiesAlwaysSucceed) {
  uint8_t local = 0;
  EXPECT_TRUE(platform::CopyFromCaller(&local, nullptr, 0));
  EXPECT_TRUE(platform::CopyToCaller(nullptr, &local, 0));
  EXPECT_TRUE(platform::CopyToCaller(NoAccess(), &local, 0));
}

TEST_F(CallerMemory, CopiesLeaveTheLastErrorValueAlone) {
  uint8_t local = 0;
  platform::SetLastErrorValue(4242);
  EXPECT_FALSE(platform::CopyFromCaller(&local, NoAccess(), 1));
  EXPECT_TRUE(platform::CopyFromCaller(&local, Writable(), 1));
  EXPECT_EQ(platform::GetLastErrorValue(), 4242u);
}

// ---- whole files -----------------------------------------------------------------------

namespace fs = std::filesystem;

class WholeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vortaq-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Make(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return Path(name);
  }
  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t Entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

// One open of the name, then the open file is judged: a FIFO without a writer, which would
// block an open for reading, is refused at once like a folder.
TEST_F(WholeFiles, ReadWholeFileTakesRegularFilesUpToTheLimitOnly) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::size_t limit;
    uint32_t error;  // 0: read
    std::string content;
  };
  const std::string binary("a\0b\r\n\x1A\xFF end", 11);
  const Case cases[] = {
      {Make("bin", binary), 100, 0, binary},
      {Make("limit", "0123456789"), 10, 0, "0123456789"},
      {Make("empty", ""), 10, 0, ""},
      {Make("over", "0123456789A"), 10, sim::ERROR_FILE_TOO_LARGE, ""},
      {Path("missing"), 10, sim::ERROR_FILE_NOT_FOUND, ""},
      {Path("missing/name"), 10, sim::ERROR_FILE_NOT_FOUND, ""},
      {Make("file", "x") + "/name", 10, sim::ERROR_PATH_NOT_FOUND, ""},
      {dir_.string(), 10, sim::ERROR_ACCESS_DENIED, ""},
      {Path("fifo"), 10, sim::ERROR_ACCESS_DENIED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = std::async(std::launch::async, [&] {
      std::string content = "untouched";
      platform::SetLastErrorValue(0);
      const bool ok = platform::ReadWholeFile(c.path, c.limit, content);
      return std::tuple{ok, platform::GetLastErrorValue(), content};
    });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the read hangs";
    const auto [ok, error, content] = read.get();
    EXPECT_EQ(ok, c.error == 0);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(content, c.error == 0 ? c.content : "untouched");
  }
}

// The new content goes to a temporary file beside the target, renamed over it: a failure at any
// step leaves the target as it was and no temporary file behind.
TEST_F(WholeFiles, ReplaceWholeFileChangesTheFileWholeOrNotAtAll) {
  const std::string fresh = Path("fresh.bin");
  ASSERT_TRUE(platform::ReplaceWholeFile(fresh, std::string("\0\1\2", 3)));
  EXPECT_EQ(Content(fresh), std::string("\0\1\2", 3));
  const std::string existing = Make("existing.bin", "old content, longer than the new");
  ASSERT_TRUE(platform::ReplaceWholeFile(existing, "new"));
  EXPECT_EQ(Content(existing), "new");
  ASSERT_TRUE(platform::ReplaceWholeFile(existing, ""));
  EXPECT_EQ(Content(existing), "");
  EXPECT_EQ(Entries(), 2u);

  // A folder in the target's place cannot be replaced by a file; a missing folder takes none.
  fs::create_directories(dir_ / "folder" / "inside");
  platform::SetLastErrorValue(0);
  EXPECT_FALSE(platform::ReplaceWholeFile(Path("folder"), "data"));
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder" / "inside"));
  EXPECT_FALSE(platform::ReplaceWholeFile(Path("no-such-folder/file"), "data"));
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Entries(), 3u) << "a temporary file was left behind";
}

struct ListCase {
  const char* list;
  std::vector<std::tuple<uint16_t, sim::Driver, uint64_t>> boards;  // pid, driver, serial
  std::size_t problems;
};

TEST(SimBoardList, ReadsGoodEntriesAndReportsEachBadOne) {
  using D = sim::Driver;
  const ListCase cases[] = {
      {"", {}, 0},
      {"8001:cyusb", {{0x8001, D::CyUSB, 0}}, 0},
      {"8001:cyusb,8040:winusb:1234", {{0x8001, D::CyUSB, 0}, {0x8040, D::WinUSB, 0x1234}}, 0},
      {" 0x8613 : FX2 : 0xFEDCBA9876543210 ", {{0x8613, D::Loader, 0xFEDCBA9876543210}}, 0},
      {"8001:cyusb,,", {{0x8001, D::CyUSB, 0}}, 0},
      {"8001", {}, 1},                                       // no driver
      {"8001:usb", {}, 1},                                   // unknown driver
      {"18001:cyusb", {}, 1},                                // product ID over 16 bits
      {"80g1:cyusb", {}, 1},                                 // not hex
      {":cyusb", {}, 1},                                     // no product ID
      {"8001:cyusb:", {}, 1},                                // empty serial
      {"8001:cyusb:12345678901234567", {}, 1},               // serial over 64 bits
      {"8001:cyusb:1:2", {}, 1},                             // a field too many
      {"8001:nope,8002:winusb,zz", {{0x8002, D::WinUSB, 0}}, 2},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> problems;
    const std::vector<sim::BoardConfig> boards = sim::ParseBoardList(c.list, &problems);
    EXPECT_EQ(problems.size(), c.problems);
    ASSERT_EQ(boards.size(), c.boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) {
      const auto& [pid, driver, serial] = c.boards[i];
      EXPECT_EQ(boards[i].pid, pid);
      EXPECT_EQ(boards[i].driver, driver);
      EXPECT_EQ(boards[i].serial, serial);
    }
  }
}

}  // namespace
