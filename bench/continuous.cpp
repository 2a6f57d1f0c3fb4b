// The continuous-acquisition figures: a simulated bulk-converter board streams through the
// simulated bus into ADC_BulkContinuousCallbackStart, whose callback checks every sample against
// what the board produced. Throughput is what reaches the callback. The CPU share is the
// process's user and system time over the wall time of the run, less the benchmark's own thread
// that waits for the run to end, split into the checker's (the callback's time), the simulated
// board's own work (the probe of the producer's buffer, making the samples), the rest of the
// time inside the simulated bulk transfers (waiting for a buffer to fall due and waking), and the
// library's (what remains). Beside each paced run runs the floor of the design, two bare threads
// that only wait for each buffer and hand it over, whose time is taken out of the process's and
// shown apart. The target compares the library's threads with their waits, the work that the
// floor's two threads stand for, with the floor; the sample making and checking grow with the
// data, which the floor has none of, so the process's ratio is shown for information only.
#include "continuous.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim/board_adc.h"
#include "platform/sim/sim.h"
#include "vortaq.h"

namespace vortaq::bench {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr uint16_t kBulkConverterBoard = 0x8040;
constexpr uint64_t kSerial = 0xC0117;  // finds the board's slot among the others
constexpr uint32_t kPoolBuffers = 8;
constexpr uint32_t kUnpacedBufferBytes = 64 * 1024;
constexpr uint32_t kPacedBufferBytes[] = {16 * 1024, 64 * 1024, 256 * 1024, 1024 * 1024};
constexpr uint32_t kTargetBufferBytes = 64 * 1024;  // the buffer size the CPU targets are for
constexpr double kUsb2BytesPerSecond = 53e6;        // USB 2.0 high-speed bulk
constexpr double kUnpacedTarget = 20;               // times the USB 2.0 limit
constexpr double kPacedFloorTarget = 1.5;           // times the floor
constexpr double kPacedCpuTarget = 0.05;            // of one core, on a quiet machine

double SecondsOf(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return SecondsOf(now);
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The wall time of a measured span and the processor time the process spent in it, less the
// calling thread's, which only waits for the span to end.
struct Span {
  double wall = 0;
  double cpu = 0;
};
Span Measure(Seconds length) {
  const auto start = Clock::now();
  const double cpuAtStart = ProcessCpuSeconds();
  const double ownAtStart = ThreadCpuSeconds();
  while (Clock::now() - start < length) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double own = ThreadCpuSeconds() - ownAtStart;
  return {Seconds(Clock::now() - start).count(), ProcessCpuSeconds() - cpuAtStart - own};
}

// Waits up to 10 s for `ready`.
template <class Ready>
void AwaitFirst(Ready&& ready) {
  const auto patience = Clock::now() + std::chrono::seconds(10);
  while (!ready() && Clock::now() < patience) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What the callback received; the checker is the consumer thread's until the stream has ended.
struct Received {
  explicit Received(uint16_t run) : checker(run) {}
  sim::StreamChecker checker;
  std::atomic<uint64_t> bytes{0};
  uint64_t calls = 0;                 // the consumer thread's
  std::atomic<double> checkerCpu{0};  // seconds of the consumer thread inside the checker
};
Received* g_received = nullptr;

// The checker's processor time is measured on a share of the buffers (sim::MeasuredOneIn).
void VORTAQ_CALL Receive(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t) {
  if (Flags == VORTAQ_CONT_END_CALL) return;
  Received& received = *g_received;
  const uint32_t every = sim::MeasuredOneIn(BufSize);
  if (received.calls++ % every != 0) {
    received.checker.Check(pBuf, BufSize / 2);
  } else {
    const sim::ThreadCpuSpan span;
    received.checker.Check(pBuf, BufSize / 2);
    const double spent = every * Seconds(span.Elapsed()).count();
    received.checkerCpu.store(received.checkerCpu.load(std::memory_order_relaxed) + spent, std::memory_order_relaxed);
  }
  received.bytes.fetch_add(BufSize, std::memory_order_relaxed);
}

// The floor of a paced run: a bare pair of threads in the two roles of the design, with no
// library and no data. One waits for each buffer as it falls due at the pace (a timed wait on a
// condition, as a read waits in the simulated board) and hands it to the other (a count under a
// mutex and a wake-up, as a filled buffer goes to the callback's thread), which takes it. It runs
// beside the paced acquisition, so that both are measured under the same load of the machine.
class Floor {
 public:
  // Starts the pair, and returns once the first buffer was handed over.
  Floor(uint32_t bufferBytes, double bytesPerSecond)
      : taker_([this] { Take(); }), waiter_([this, bufferBytes, bytesPerSecond] { Wait(bufferBytes, bytesPerSecond); }) {
    pthread_getcpuclockid(taker_.native_handle(), &clocks_[0]);
    pthread_getcpuclockid(waiter_.native_handle(), &clocks_[1]);
    AwaitFirst([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return handed_ > 0;
    });
  }
  ~Floor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    waiter_.join();
    taker_.join();
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // The processor time of both threads so far.
  double CpuSeconds() const {
    double seconds = 0;
    for (const clockid_t clock : clocks_) {
      timespec t{};
      clock_gettime(clock, &t);
      seconds += SecondsOf(t);
    }
    return seconds;
  }

 private:
  void Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (uint64_t taken = 0;; ++taken) {
      changed_.wait(lock, [&] { return handed_ > taken || stop_; });
      if (stop_) return;
    }
  }
  void Wait(uint32_t bufferBytes, double bytesPerSecond) {
    std::mutex mutex;  // of the timed wait alone: no one wakes it before its time
    std::condition_variable due;
    const auto since = Clock::now();
    for (uint64_t buffer = 1;; ++buffer) {
      const auto at = since + std::chrono::duration_cast<Clock::duration>(Seconds(buffer * bufferBytes / bytesPerSecond));
      {
        std::unique_lock<std::mutex> lock(mutex);
        while (Clock::now() < at) due.wait_until(lock, at);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        ++handed_;
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;  // guards the three below
  std::condition_variable changed_;
  uint64_t handed_ = 0;
  bool stop_ = false;
  std::thread taker_;
  std::thread waiter_;
  clockid_t clocks_[2] = {};
};

struct StreamRun {
  bool ok = false;
  double bytesPerSecond = 0;
  // Shares of one core.
  double cpu = 0;
  double library = 0;
  double waits = 0;  // in the simulated bulk transfers, beside the board's own work
  double board = 0;  // the simulated board's own work
  double checker = 0;
  double floor = 0;  // the Floor's pair beside it, apart from the process's share above
  uint64_t producedBytes = 0;  // by the board, from its start to its stop
  uint64_t deliveredBytes = 0;
  sim::StreamChecker checker_{0};

  // The library's part against the floor: its threads, with their waits in the transfers.
  double LibraryOverFloor() const { return floor > 0 ? (library + waits) / floor : 0; }

  // What was delivered is all the board produced, in order, without a gap or a repeat: the end
  // delivers every buffer the board filled before its stop.
  bool Intact() const {
    return ok && checker_.Intact() && checker_.next() * 2 == deliveredBytes && deliveredBytes == producedBytes;
  }
};

// One stream of `length` with `bufferBytes` pool buffers on `slot` (measured after its first
// buffer has arrived), unpaced when `pace` is 0; `floor`, if any, runs beside it.
StreamRun Stream(uint32_t slot, sim::Board& board, uint32_t bufferBytes, uint64_t pace, Seconds length,
                 const Floor* floor = nullptr) {
  StreamRun run;
  sim::PaceStream(board, pace);
  // The checker expects the run that this start begins: a buffer of an earlier run fails it.
  auto received = std::make_unique<Received>(sim::NextStreamRun(board));
  g_received = received.get();
  if (const uint32_t status = ADC_BulkContinuousCallbackStart(slot, bufferBytes, kPoolBuffers, 0, &Receive);
      status != 0) {
    std::fprintf(stderr, "ADC_BulkContinuousCallbackStart answered %u\n", status);
    return run;
  }
  AwaitFirst([&] { return received->bytes.load() > 0; });

  const uint64_t bytesAtStart = received->bytes.load();
  const double checkerAtStart = received->checkerCpu.load();
  const auto transfersAtStart = board.BulkCpu();
  const auto boardAtStart = board.BulkBoardWorkCpu();
  const double floorAtStart = floor != nullptr ? floor->CpuSeconds() : 0;
  Span span = Measure(length);
  const double floorCpu = floor != nullptr ? floor->CpuSeconds() - floorAtStart : 0;
  span.cpu -= floorCpu;
  const uint64_t bytes = received->bytes.load() - bytesAtStart;
  const double checker = received->checkerCpu.load() - checkerAtStart;
  const double transfers = Seconds(board.BulkCpu() - transfersAtStart).count();
  const double boardWork = Seconds(board.BulkBoardWorkCpu() - boardAtStart).count();

  uint32_t ioStatus = 0;
  const uint32_t status = ADC_BulkContinuousEnd(slot, &ioStatus);
  g_received = nullptr;
  if (status != 0 || ioStatus != 0) {
    std::fprintf(stderr, "ADC_BulkContinuousEnd answered %u, I/O status %u\n", status, ioStatus);
    return run;
  }
  run.ok = bytes > 0;
  run.bytesPerSecond = bytes / span.wall;
  run.cpu = span.cpu / span.wall;
  run.library = (span.cpu - transfers - checker) / span.wall;
  run.waits = (transfers - boardWork) / span.wall;
  run.board = boardWork / span.wall;
  run.checker = checker / span.wall;
  run.floor = floorCpu / span.wall;
  run.producedBytes = sim::WithAnalogInput(board, [](sim::AnalogInput& adc) { return adc.stream.produced; });
  run.deliveredBytes = received->bytes.load();
  run.checker_ = received->checker;
  return run;
}

// One thread making the same words in a buffer it reuses and checking them, buffer after
// buffer, without the library: the work of the library's path, without its threads.
double Baseline(uint32_t bufferBytes, Seconds length) {
  std::vector<uint8_t> buffer(bufferBytes);
  sim::StreamChecker checker(sim::kFirstStreamRun);
  uint64_t bytes = 0;
  const auto start = Clock::now();
  double wall = 0;
  do {
    for (int i = 0; i < 16; ++i) {
      sim::WriteStream(buffer, sim::kFirstStreamRun, bytes);
      checker.Check(reinterpret_cast<const uint16_t*>(buffer.data()), buffer.size() / 2);
      bytes += bufferBytes;
    }
    wall = Seconds(Clock::now() - start).count();
  } while (wall < length.count());
  return checker.Intact() ? bytes / wall : 0;
}

void PrintIntegrity(const StreamRun& run) {
  const sim::StreamChecker& c = run.checker_;
  std::printf("      samples checked %llu: lost %llu, duplicated %llu, reordered %llu, unplaced %llu;"
              " delivered %.1f of %.1f MB produced%s\n",
              static_cast<unsigned long long>(c.received()), static_cast<unsigned long long>(c.lost()),
              static_cast<unsigned long long>(c.duplicated()), static_cast<unsigned long long>(c.reordered()),
              static_cast<unsigned long long>(c.unplaced()), run.deliveredBytes / 1e6, run.producedBytes / 1e6,
              run.Intact() ? "" : "  NOT THE PRODUCED STREAM");
}

const char* Verdict(bool met) { return met ? "met" : "missed"; }

// A paced run's shares of one core, each also as processor time a buffer, and its ratios to the
// floor.
void PrintPaced(const StreamRun& run, uint32_t bufferBytes) {
  const double secondsPerBuffer = run.bytesPerSecond > 0 ? bufferBytes / run.bytesPerSecond : 0;
  const double shares[] = {run.library, run.waits, run.board, run.checker, run.cpu, run.floor};
  std::printf("    %u KiB buffers, %.1f MB/s delivered\n", bufferBytes / 1024, run.bytesPerSecond / 1e6);
  std::printf("      %-12s %9s %9s %9s %9s %9s %9s\n", "", "library", "waits", "sim board", "checker", "process",
              "floor");
  std::printf("      %-12s", "% of a core");
  for (const double share : shares) std::printf(" %9.2f", 100 * share);
  std::printf("\n      %-12s", "us a buffer");
  for (const double share : shares) std::printf(" %9.1f", 1e6 * share * secondsPerBuffer);
  std::printf("\n      library + waits %.2f x floor; process %.2f x floor\n", run.LibraryOverFloor(),
              run.floor > 0 ? run.cpu / run.floor : 0.0);
  PrintIntegrity(run);
}

}  // namespace

bool RunContinuousFigures(bool quick) {
  const Seconds length(quick ? 0.3 : 3.0);
  auto board = sim::Bus::Get().Plug({.pid = kBulkConverterBoard, .driver = sim::Driver::CyUSB, .serial = kSerial});
  board->MeasureBulkCpu(true);
  GetDevices();
  const uint32_t slot = GetDeviceBySerialNumber(kSerial);
  if (slot >= VORTAQ_MAX_DEVICES) {
    std::printf("  FAILED: the simulated bulk-converter board did not open\n");
    return false;
  }
  bool intact = true;

  std::printf("\ncontinuous acquisition through the simulated bus (pools of %u buffers)\n", kPoolBuffers);
  const StreamRun unpaced = Stream(slot, *board, kUnpacedBufferBytes, 0, length);
  const double baseline = Baseline(kUnpacedBufferBytes, length);
  const double usb2Times = unpaced.bytesPerSecond / kUsb2BytesPerSecond;
  std::printf("  unpaced, %u KiB buffers: %.0f MB/s = %.1f x the USB 2.0 limit; target at least %.0f x: %s\n",
              kUnpacedBufferBytes / 1024, unpaced.bytesPerSecond / 1e6, usb2Times, kUnpacedTarget,
              Verdict(usb2Times >= kUnpacedTarget));
  std::printf("  baseline, one thread making and checking the same words in one reused %u KiB buffer: %.0f MB/s;"
              " unpaced / baseline %.2f\n",
              kUnpacedBufferBytes / 1024, baseline / 1e6, baseline > 0 ? unpaced.bytesPerSecond / baseline : 0.0);
  PrintIntegrity(unpaced);
  intact = intact && unpaced.Intact();

  std::printf("  paced at %.0f MB/s: processor time in %% of one core and in microseconds a buffer\n",
              kUsb2BytesPerSecond / 1e6);
  std::printf("    library    the library's threads: the process's time less the three parts below\n"
              "    waits      the rest of the time in the simulated bulk transfers: waiting for each buffer\n"
              "               to fall due and waking, as the library's reading thread does at a board's driver\n"
              "    sim board  the simulated board's own work: the probe of the buffer, making the samples\n"
              "    checker    the callback, checking every sample\n"
              "    process    the four together (the benchmark's own waiting thread left out)\n"
              "    floor      beside it, at the same time, apart: two bare threads, one waiting for each buffer\n"
              "               as it falls due and handing it to the other, without the library and without data\n"
              "    ratios to the floor: library + waits, the library's two threads with their waits against\n"
              "    the floor's two threads (the target's figure); the process's, for information, adds the\n"
              "    sim board's and the checker's work, which grows with the data (the floor has none)\n"
              "    the floor is measured beside the run, not a bound, and the library's and the waits' shares\n"
              "    are differences of processor times on this machine as it is: under load the figures\n"
              "    scatter, a share may come out below 0 and a ratio below 1; figures that hold come from a\n"
              "    full run (without --short) on a quiet machine\n");
  StreamRun target;
  for (const uint32_t bufferBytes : kPacedBufferBytes) {
    const Floor floor(bufferBytes, kUsb2BytesPerSecond);
    const StreamRun paced =
        Stream(slot, *board, bufferBytes, static_cast<uint64_t>(kUsb2BytesPerSecond), length, &floor);
    PrintPaced(paced, bufferBytes);
    intact = intact && paced.Intact();
    if (bufferBytes == kTargetBufferBytes) target = paced;
  }
  std::printf("  targets with %u KiB buffers:\n", kTargetBufferBytes / 1024);
  std::printf("    library + waits at most %.1f x floor: %.2f x  %s\n", kPacedFloorTarget, target.LibraryOverFloor(),
              Verdict(target.LibraryOverFloor() <= kPacedFloorTarget));
  std::printf("    process under %.0f %% of one core on a quiet machine: %.2f %%  %s\n", 100 * kPacedCpuTarget,
              100 * target.cpu, Verdict(target.cpu < kPacedCpuTarget));

  VORTAQ_CloseDevice(slot);
  sim::Bus::Get().Unplug(*board);
  if (!intact) std::printf("  FAILED: samples were lost, duplicated or reordered, or the stream did not run\n");
  return intact;
}

}  // namespace vortaq::bench
