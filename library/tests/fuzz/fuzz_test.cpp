// The library against hostile callers: every export called many times with generated arguments
// over a simulated bus holding several boards, first by one caller that also plugs and unplugs
// boards and injects transfer faults, then by several threads at once. Every call must answer
// a status within a bound; afterwards no library thread may be left running and the library
// must still open and read a board normally.
//
// VORTAQ_FUZZ_CALLS sets the number of calls per fuzzer (scripts/fuzz.sh runs a long session),
// VORTAQ_FUZZ_SEED the seed of the random choices.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device_table.h"
#include "fuzzer.h"
#include "platform/sim/board_adc.h"
#include "platform/sim/board_dio.h"
#include "support/sim_fixture.h"
#include "vortaq.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define VQ_FUZZ_SANITIZED 1
#endif

namespace vortaq::test {
namespace {

using sim::Driver;

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

uint64_t Calls() { return Setting("VORTAQ_FUZZ_CALLS", 4000); }
uint64_t Seed() { return Setting("VORTAQ_FUZZ_SEED", 1); }

// A bulk read that finds no data fails after this long: short, since many generated calls read
// pipes that stay silent.
constexpr uint32_t kFuzzReadTimeoutMs = 40;
// Longer than any call may take, sanitizers and a loaded machine included.
constexpr std::chrono::seconds kCallLimit{60};
// The simulated converters stream at this rate: a pool buffer of 256 KiB fills within the read
// time-out, and an acquisition nobody reads does not take a core.
constexpr uint64_t kStreamBytesPerSecond = 16u << 20;

struct BoardKind {
  uint16_t pid;
  Driver driver;
};

// Every family of board behaviour, on both drivers, boards waiting for firmware and a product
// the library does not know.
const BoardKind kCatalogue[] = {
    {0x8001, Driver::CyUSB},  {0x800C, Driver::WinUSB}, {0x8020, Driver::CyUSB},  {0x8040, Driver::WinUSB},
    {0x804A, Driver::CyUSB},  {0x8140, Driver::CyUSB},  {0x4001, Driver::WinUSB}, {0x8068, Driver::CyUSB},
    {0x8070, Driver::WinUSB}, {0x8036, Driver::CyUSB},  {0x8006, Driver::WinUSB}, {0x0001, Driver::Loader},
    {0x0040, Driver::Loader}, {0x1234, Driver::WinUSB},
};

std::size_t ThreadCount() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// Shows the calls under way when the process dies: a sanitizer's report or a fatal signal.
void ReportCallsUnderWay() {
  const std::string calls = fuzz::Watchdog::Current();
  std::fprintf(stderr, "fuzz: seed %llu; calls under way:\n%s", static_cast<unsigned long long>(Seed()),
               calls.c_str());
}

void InstallCrashReport() {
#ifdef VQ_FUZZ_SANITIZED
  __sanitizer_set_death_callback(&ReportCallsUnderWay);
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction action = {};
    action.sa_handler = [](int signal) {
      ReportCallsUnderWay();
      ::signal(signal, SIG_DFL);
      ::raise(signal);
    };
    ::sigaction(sig, &action, nullptr);
  }
  // A caller's size that the library took as an allocation size fails the allocation (1359)
  // instead of taking the machine's memory. The sanitizers have their own limit (CMakeLists).
  struct rlimit data = {};
  ::getrlimit(RLIMIT_DATA, &data);
  data.rlim_cur = std::min<rlim_t>(data.rlim_max, rlim_t{3} << 30);
  ::setrlimit(RLIMIT_DATA, &data);
#endif
}

// A thread of the test's own that takes `step` over and over, `pause()` apart, until it is
// destroyed.
class Repeatedly {
 public:
  Repeatedly(std::function<std::chrono::milliseconds()> pause, std::function<void()> step)
      : pause_(std::move(pause)), step_(std::move(step)), thread_([this] { Run(); }) {}
  ~Repeatedly() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Repeatedly(const Repeatedly&) = delete;
  Repeatedly& operator=(const Repeatedly&) = delete;

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, pause_(), [&] { return stop_; })) {
      lock.unlock();
      step_();
      lock.lock();
    }
  }

  const std::function<std::chrono::milliseconds()> pause_;
  const std::function<void()> step_;
  std::mutex mutex_;  // guards stop_; taken alone
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // declared last: started once the members above exist
};

class FuzzTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Nothing here reads what reached the boards: over a long run they keep none of it.
    Bus().SetRecording(false);
    InstallCrashReport();
    Bus().SetReadTimeoutMs(kFuzzReadTimeoutMs);
    files_ = std::make_unique<fuzz::FileShelf>(std::filesystem::temp_directory_path() /
                                               ("vortaq-fuzz-" + std::to_string(::getpid())));
    watchdog_ = std::make_unique<fuzz::Watchdog>(kCallLimit);
    baselineThreads_ = ThreadCount();
    std::printf("fuzz: seed %llu, %llu calls per fuzzer\n", static_cast<unsigned long long>(Seed()),
                static_cast<unsigned long long>(Calls()));
  }

  void TearDown() override {
    watchdog_.reset();
    files_.reset();
    SimTest::TearDown();
  }

  std::shared_ptr<sim::Board> PlugFor(const BoardKind& kind, uint64_t serial) {
    sim::BoardConfig config;
    config.pid = kind.pid;
    config.driver = kind.driver;
    config.serial = serial;
    if (kind.pid == 0x8006) config.firmwareQuery = {0x02, 0x00, 0x00};  // before the firmware-2 features
    auto board = Bus().Plug(config);
    if (sim::AnalogInputProductOf(kind.pid).bulk) sim::PaceStream(*board, kStreamBytesPerSecond);
    {
      std::lock_guard<std::mutex> lock(board->Mutex());
      board->Eeprom()[0x1D00] = static_cast<uint8_t>(serial);  // the lookups' user EEPROM byte
    }
    return board;
  }

  // After the fuzzers: the exports end every stream, acquisition and monitor; no library
  // thread is left; the callbacks saw nothing wrong; and a fresh board is opened and read as
  // on a library that was never fuzzed.
  void CheckAfterwards(fuzz::Tally& tally) {
    fuzz::Fuzzer::EndEverything();
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == baselineThreads_; }))
        << ThreadCount() - baselineThreads_ << " library thread(s) still running" << Workers();
    EXPECT_EQ(tally.badCallbacks.load(), 0u);
    std::printf("fuzz: %llu calls, %llu callbacks (%llu tried to end their own acquisition)\n",
                static_cast<unsigned long long>(tally.calls.load()),
                static_cast<unsigned long long>(tally.callbacks.load()),
                static_cast<unsigned long long>(tally.callbackEnds.load()));
    if (Setting("VORTAQ_FUZZ_PROFILE", 0) != 0) std::printf("%s", tally.Profile().c_str());

    Bus().Reset();
    auto board = PlugFor({0x8001, Driver::CyUSB}, 0x77);
    {
      std::lock_guard<std::mutex> lock(board->Mutex());
      board->State<sim::DigitalLines>().inputs = {0x12, 0x34, 0x56, 0x78};
    }
    ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
    EXPECT_EQ(GetDevices(), 1u);
    uint32_t pid = 0;
    EXPECT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(pid, 0x8001u);
    uint8_t lines[4] = {};
    EXPECT_EQ(DIO_ReadAll(0, lines), 0u);
    EXPECT_EQ(std::vector<uint8_t>(lines, lines + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(DIO_Write8(VORTAQ_ONLY_DEVICE_INDEX, 2, 0xA5), 0u);
    {
      std::lock_guard<std::mutex> lock(board->Mutex());
      EXPECT_EQ(board->State<sim::DigitalLines>().latch.at(2), 0xA5);
    }
  }

  // The workers the slots still hold, for the report of a worker left running.
  static std::string Workers() {
    std::string held;
    for (uint32_t slot = 0; slot < kMaxDevices; ++slot) {
      const TDeviceData& dev = DeviceTable[slot];
      const std::string kinds = std::string(dev.WorkerThread ? " analog-output stream" : "") +
                                (dev.CtrMonitorThread ? " pulse-width monitor" : "") +
                                (dev.ADCWorker ? " capture" : "") +
                                (dev.ADCContAcqWorker ? " continuous acquisition" : "");
      if (!kinds.empty())
        held += "\n  slot " + std::to_string(slot) + ":" + kinds + (dev.bGotHandle ? " (bound)" : "") +
                (dev.bDeviceWasHere ? " (removed)" : "");
    }
    return held;
  }

  std::unique_ptr<fuzz::FileShelf> files_;
  std::unique_ptr<fuzz::Watchdog> watchdog_;
  std::size_t baselineThreads_ = 0;
};

// One caller: every export, every kind of device index, the calls that scan, close and reload,
// while boards come and go and transfers fail.
TEST_F(FuzzTest, OneCallerWhileBoardsComeAndGo) {
  uint64_t serial = 1;
  for (const BoardKind& kind : kCatalogue) PlugFor(kind, serial++);
  ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);

  fuzz::Tally tally;
  {
    fuzz::Scope scope;
    scope.alone = true;
    fuzz::Fuzzer fuzzer(Seed(), scope, *files_, tally);
    fuzzer.Run(Calls(), [&](fuzz::Fuzzer& f) {
      fuzz::Draw& draw = f.GetDraw();
      std::vector<std::shared_ptr<sim::Board>> boards = Bus().Boards();
      const uint32_t event = draw.Below(1000);
      if (event < 4 && !boards.empty()) {
        Bus().Unplug(*draw.Pick(boards), draw.Pick<uint32_t>({1167, 2, 6, 31}));
      } else if (event < 8 && boards.size() < 20) {
        PlugFor(kCatalogue[draw.Below(std::size(kCatalogue))], serial++);
      } else if (event < 14 && !boards.empty()) {
        sim::Fault fault;
        fault.match.kind = draw.Pick<sim::LogEntry::Kind>(
            {sim::LogEntry::Kind::Control, sim::LogEntry::Kind::BulkIn, sim::LogEntry::Kind::BulkOut});
        fault.action = draw.Pick<sim::Fault::Action>(
            {sim::Fault::Action::Fail, sim::Fault::Action::Short, sim::Fault::Action::ReportExtra});
        fault.error = draw.Pick<uint32_t>({0, 31, 121, 1167, 5, 2});
        fault.amount = 1 + draw.Below(8);
        fault.skip = draw.Below(4);
        fault.count = 1 + draw.Below(3);
        draw.Pick(boards)->InjectFault(fault);
      }
      // The slots bound now: where most calls go.
      f.GetScope().slots.clear();
      for (uint32_t slot = 0; slot < kMaxDevices; ++slot)
        if (DeviceTable[slot].bGotHandle) f.GetScope().slots.push_back(slot);
    });
    // The fuzzer's buffers stay until every capture that may write into them has ended.
    fuzz::Fuzzer::EndEverything();
  }
  CheckAfterwards(tally);
}

// Closes, reloads and rescans of the slots, made now and then from a thread of the test's own
// while the fuzzers call: they end whatever workers the fuzzers left running on a slot, and every
// board comes back to the slot it had (the boards stay plugged, so each scan binds them in the
// same order).
void Rebind(fuzz::Draw& draw, uint32_t boundSlots) {
  const uint32_t slot = draw.Below(boundSlots);
  switch (draw.Below(4)) {
    case 0:
      VORTAQ_CloseDevice(slot);
      GetDevices();
      break;
    case 1:
      VORTAQ_ReloadDeviceLinks();
      break;
    case 2:
      ClearDevices();
      GetDevices();
      break;
    default:
      VORTAQ_CloseDevice(slot);
      QueryDeviceInfo(slot, nullptr, nullptr, nullptr, nullptr, nullptr);
      break;
  }
}

// Several callers at once: each on a board of its own with every export that takes a slot,
// and all together on one shared board with the exports that keep no stream state; meanwhile
// another thread closes, reloads and rescans the slots under them.
TEST_F(FuzzTest, ThreadsAtOnce) {
  const BoardKind shared = {0x8001, Driver::CyUSB};
  const BoardKind own[] = {{0x8040, Driver::WinUSB}, {0x4001, Driver::CyUSB},  {0x800C, Driver::WinUSB},
                           {0x8068, Driver::CyUSB},  {0x8070, Driver::WinUSB}, {0x8020, Driver::CyUSB}};
  std::vector<std::shared_ptr<sim::Board>> boards = {PlugFor(shared, 100)};
  for (const BoardKind& kind : own) boards.push_back(PlugFor(kind, 101 + boards.size()));
  ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
  ASSERT_EQ(GetDevices(), (1u << boards.size()) - 1);

  fuzz::Tally tally;
  {
    std::vector<std::unique_ptr<fuzz::Fuzzer>> fuzzers;
    for (uint32_t i = 0; i < std::size(own); ++i) {
      fuzz::Scope scope;
      scope.slots = {i + 1};
      scope.sharedSlots = {0};
      for (uint32_t slot = 20; slot < kMaxDevices; ++slot) scope.emptySlots.push_back(slot);
      fuzzers.push_back(std::make_unique<fuzz::Fuzzer>(Seed() * 1000 + i, scope, *files_, tally));
    }
    fuzz::Draw rebinds(Seed() * 7 + 3);
    const Repeatedly rebinder([&] { return std::chrono::milliseconds(1 + rebinds.Below(20)); },
                              [&] { Rebind(rebinds, static_cast<uint32_t>(boards.size())); });
    RunTogether(static_cast<int>(fuzzers.size()), [&](int i) {
      fuzzers[i]->Run(Calls());
      // A fuzzer that is done ends what it left running on its own board, as an application's
      // thread ends its own streams, instead of leaving them to run until the last one is done.
      for (uint32_t slot : fuzzers[i]->GetScope().slots) fuzz::Fuzzer::EndOn(slot);
    });
    // The fuzzers' buffers stay until every capture that may write into them has ended.
    fuzz::Fuzzer::EndEverything();
  }
  CheckAfterwards(tally);
}

}  // namespace
}  // namespace vortaq::test
