// The continuous-acquisition figures: a simulated bulk-converter board streams through the
// simulated bus into ADC_BulkContinuousCallbackStart, whose callback checks every sample against
// what the board produced. Throughput is what reaches the callback. The CPU share is the
// process's user and system time over the wall time of the run, less the benchmark's own thread
// that waits for the run to end, split into the simulated board's share (the threads' time
// inside the simulated bus's bulk transfers: the buffer's probe, the board making the samples),
// the checker's (the callback's time) and the library's (the rest).
#include "continuous.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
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
constexpr uint32_t kTargetBufferBytes = 64 * 1024;  // the buffer size the CPU target is for
constexpr double kUsb2BytesPerSecond = 53e6;        // USB 2.0 high-speed bulk
constexpr double kUnpacedTarget = 20;               // times the USB 2.0 limit
constexpr double kPacedCpuTarget = 0.05;            // of one core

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

// What the callback received; the checker is the consumer thread's until the stream has ended.
struct Received {
  explicit Received(uint16_t run) : checker(run) {}
  sim::StreamChecker checker;
  std::atomic<uint64_t> bytes{0};
  uint64_t calls = 0;                 // the consumer thread's
  std::atomic<double> checkerCpu{0};  // seconds of the consumer thread inside the checker
};
Received* g_received = nullptr;

// Reading the thread's processor time is a system call of about a microsecond: of buffers
// below 256 KiB one in `every` is measured (up to one in 16) and counts for `every`.
void VORTAQ_CALL Receive(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t) {
  if (Flags == VORTAQ_CONT_END_CALL) return;
  Received& received = *g_received;
  const uint64_t every = std::clamp<uint64_t>((256 << 10) / std::max<uint32_t>(BufSize, 1), 1, 16);
  if (received.calls++ % every != 0) {
    received.checker.Check(pBuf, BufSize / 2);
  } else {
    const double before = ThreadCpuSeconds();
    received.checker.Check(pBuf, BufSize / 2);
    const double spent = static_cast<double>(every) * (ThreadCpuSeconds() - before);
    received.checkerCpu.store(received.checkerCpu.load(std::memory_order_relaxed) + spent, std::memory_order_relaxed);
  }
  received.bytes.fetch_add(BufSize, std::memory_order_relaxed);
}

struct StreamRun {
  bool ok = false;
  double bytesPerSecond = 0;
  // Shares of one core.
  double cpu = 0;
  double board = 0;
  double checker = 0;
  double library = 0;
  uint64_t producedBytes = 0;  // by the board, from its start to its stop
  uint64_t deliveredBytes = 0;
  sim::StreamChecker checker_{0};

  // What was delivered is what the board produced, in order, without a gap or a repeat.
  bool Intact() const {
    return ok && checker_.Intact() && checker_.next() * 2 == deliveredBytes && deliveredBytes <= producedBytes;
  }
};

// One stream of `length` with `bufferBytes` pool buffers on `slot` (measured after its first
// buffer has arrived), unpaced when `pace` is 0.
StreamRun Stream(uint32_t slot, sim::Board& board, uint32_t bufferBytes, uint64_t pace, Seconds length) {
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
  const auto patience = Clock::now() + std::chrono::seconds(10);
  while (received->bytes.load() == 0 && Clock::now() < patience) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto start = Clock::now();
  const uint64_t bytesAtStart = received->bytes.load();
  const double cpuAtStart = ProcessCpuSeconds();
  const double ownAtStart = ThreadCpuSeconds();
  const double checkerAtStart = received->checkerCpu.load();
  const auto boardAtStart = board.BulkCpu();
  while (Clock::now() - start < length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    board.ClearLog();  // the board logs every transfer; the log is no part of the figures
  }
  const double wall = Seconds(Clock::now() - start).count();
  const uint64_t bytes = received->bytes.load() - bytesAtStart;
  const double cpu = ProcessCpuSeconds() - cpuAtStart;
  const double own = ThreadCpuSeconds() - ownAtStart;
  const double checker = received->checkerCpu.load() - checkerAtStart;
  const double boardCpu = Seconds(board.BulkCpu() - boardAtStart).count();

  uint32_t ioStatus = 0;
  const uint32_t status = ADC_BulkContinuousEnd(slot, &ioStatus);
  g_received = nullptr;
  board.ClearLog();
  if (status != 0 || ioStatus != 0) {
    std::fprintf(stderr, "ADC_BulkContinuousEnd answered %u, I/O status %u\n", status, ioStatus);
    return run;
  }
  run.ok = bytes > 0;
  run.bytesPerSecond = bytes / wall;
  run.cpu = (cpu - own) / wall;
  run.board = boardCpu / wall;
  run.checker = checker / wall;
  run.library = (cpu - own - boardCpu - checker) / wall;
  run.producedBytes = sim::WithAnalogInput(board, [](sim::AnalogInput& adc) { return adc.stream.produced; });
  run.deliveredBytes = received->bytes.load();
  run.checker_ = received->checker;
  return run;
}

// One thread making the same bytes buffer by buffer and checking them, without the library.
double Baseline(uint32_t bufferBytes, Seconds length) {
  std::vector<uint8_t> buffer;
  buffer.reserve(bufferBytes);
  sim::StreamChecker checker(sim::kFirstStreamRun);
  uint64_t bytes = 0;
  const auto start = Clock::now();
  double wall = 0;
  do {
    for (int i = 0; i < 16; ++i) {
      buffer.clear();
      sim::AppendStream(buffer, sim::kFirstStreamRun, bytes, bufferBytes);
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

}  // namespace

bool RunContinuousFigures(bool quick) {
  const Seconds length(quick ? 0.3 : 3.0);
  auto board = sim::Bus::Get().Plug({.pid = kBulkConverterBoard, .driver = sim::Driver::CyUSB, .serial = kSerial});
  board->LogBulkInData(false);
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
  std::printf("  unpaced, %u KiB buffers: %.0f MB/s = %.1f x the USB 2.0 limit (target %.0f x)%s\n",
              kUnpacedBufferBytes / 1024, unpaced.bytesPerSecond / 1e6, unpaced.bytesPerSecond / kUsb2BytesPerSecond,
              kUnpacedTarget, unpaced.bytesPerSecond < kUnpacedTarget * kUsb2BytesPerSecond ? "  under" : "");
  std::printf("  baseline, one thread making and checking the same bytes in %u KiB buffers: %.0f MB/s; ratio %.2f\n",
              kUnpacedBufferBytes / 1024, baseline / 1e6, baseline > 0 ? unpaced.bytesPerSecond / baseline : 0.0);
  PrintIntegrity(unpaced);
  intact = intact && unpaced.Intact();

  std::printf("  paced at %.0f MB/s, CPU in %% of one core (target under %.0f %% with %u KiB buffers):\n",
              kUsb2BytesPerSecond / 1e6, 100 * kPacedCpuTarget, kTargetBufferBytes / 1024);
  std::printf("    %-8s %9s %7s %8s %9s %8s\n", "buffers", "delivered", "CPU", "library", "sim board", "checker");
  for (const uint32_t bufferBytes : kPacedBufferBytes) {
    const StreamRun paced = Stream(slot, *board, bufferBytes, static_cast<uint64_t>(kUsb2BytesPerSecond), length);
    const bool over = bufferBytes == kTargetBufferBytes && paced.cpu > kPacedCpuTarget;
    char buffers[16];
    std::snprintf(buffers, sizeof buffers, "%u KiB", bufferBytes / 1024);
    std::printf("    %-8s %4.1f MB/s %5.1f %% %6.1f %% %7.1f %% %6.1f %%%s\n", buffers, paced.bytesPerSecond / 1e6,
                100 * paced.cpu, 100 * paced.library, 100 * paced.board, 100 * paced.checker, over ? "  over" : "");
    PrintIntegrity(paced);
    intact = intact && paced.Intact();
  }

  VORTAQ_CloseDevice(slot);
  sim::Bus::Get().Unplug(*board);
  if (!intact) std::printf("  FAILED: samples were lost, duplicated or reordered, or the stream did not run\n");
  return intact;
}

}  // namespace vortaq::bench
