// The continuous-acquisition figures: a simulated bulk-converter board streams its sequence
// through the simulated bus into ADC_BulkContinuousCallbackStart, whose callback checks every
// sample. Throughput is what reaches the callback; the CPU share is the process's user and
// system time over the wall time of the run (the simulated board's work included).
#include "continuous.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
constexpr uint32_t kBufferBytes = 1024 * 1024;
constexpr uint32_t kPoolBuffers = 8;
constexpr double kUsb2BytesPerSecond = 53e6;  // USB 2.0 high-speed bulk
constexpr double kUnpacedTarget = 20;         // times the USB 2.0 limit
constexpr double kPacedCpuTarget = 0.05;      // of one core

// What the callback received; the checker is the consumer thread's until the stream has ended.
struct Received {
  sim::StreamChecker checker;
  std::atomic<uint64_t> bytes{0};
};
Received* g_received = nullptr;

void VORTAQ_CALL Receive(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t) {
  if (Flags == VORTAQ_CONT_END_CALL) return;
  g_received->checker.Check(pBuf, BufSize / 2);
  g_received->bytes.fetch_add(BufSize, std::memory_order_relaxed);
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct StreamRun {
  bool ok = false;
  double bytesPerSecond = 0;
  double cpuShare = 0;  // of one core
  sim::StreamChecker checker;
};

// One stream of `length` on `slot` (after its first buffer has arrived), unpaced when `pace` is 0.
StreamRun Stream(uint32_t slot, sim::Board& board, uint64_t pace, Seconds length) {
  StreamRun run;
  sim::PaceStream(board, pace);
  auto received = std::make_unique<Received>();
  g_received = received.get();
  if (const uint32_t status = ADC_BulkContinuousCallbackStart(slot, kBufferBytes, kPoolBuffers, 0, &Receive);
      status != 0) {
    std::fprintf(stderr, "ADC_BulkContinuousCallbackStart answered %u\n", status);
    return run;
  }
  const auto patience = Clock::now() + std::chrono::seconds(10);
  while (received->bytes.load() == 0 && Clock::now() < patience) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto start = Clock::now();
  const uint64_t bytesAtStart = received->bytes.load();
  const double cpuAtStart = ProcessCpuSeconds();
  while (Clock::now() - start < length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    board.ClearLog();  // the board logs every transfer; the log is no part of the figures
  }
  const double wall = Seconds(Clock::now() - start).count();
  const uint64_t bytes = received->bytes.load() - bytesAtStart;
  const double cpu = ProcessCpuSeconds() - cpuAtStart;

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
  run.cpuShare = cpu / wall;
  run.checker = received->checker;
  return run;
}

// One thread making the same bytes buffer by buffer and checking them, without the library.
double Baseline(Seconds length) {
  std::vector<uint8_t> buffer;
  buffer.reserve(kBufferBytes);
  sim::StreamChecker checker;
  uint64_t bytes = 0;
  const auto start = Clock::now();
  double wall = 0;
  do {
    for (int i = 0; i < 16; ++i) {
      buffer.clear();
      sim::AppendStream(buffer, bytes, kBufferBytes);
      checker.Check(reinterpret_cast<const uint16_t*>(buffer.data()), buffer.size() / 2);
      bytes += kBufferBytes;
    }
    wall = Seconds(Clock::now() - start).count();
  } while (wall < length.count());
  return checker.Intact() ? bytes / wall : 0;
}

void PrintIntegrity(const sim::StreamChecker& checker) {
  std::printf("  samples checked %llu: lost %llu, duplicated %llu, reordered %llu\n",
              static_cast<unsigned long long>(checker.received()), static_cast<unsigned long long>(checker.lost()),
              static_cast<unsigned long long>(checker.duplicated()),
              static_cast<unsigned long long>(checker.reordered()));
}

}  // namespace

bool RunContinuousFigures(bool quick) {
  const Seconds length(quick ? 0.3 : 3.0);
  auto board = sim::Bus::Get().Plug({.pid = kBulkConverterBoard, .driver = sim::Driver::CyUSB, .serial = kSerial});
  board->LogBulkInData(false);
  GetDevices();
  const uint32_t slot = GetDeviceBySerialNumber(kSerial);
  if (slot >= VORTAQ_MAX_DEVICES) {
    std::printf("  FAILED: the simulated bulk-converter board did not open\n");
    return false;
  }
  bool intact = true;

  std::printf("\ncontinuous acquisition through the simulated bus (pool of %u buffers of %u KiB)\n", kPoolBuffers,
              kBufferBytes / 1024);
  const StreamRun unpaced = Stream(slot, *board, 0, length);
  const double baseline = Baseline(length);
  std::printf("  unpaced: %.0f MB/s = %.1f x the USB 2.0 limit (target %.0f x)%s\n", unpaced.bytesPerSecond / 1e6,
              unpaced.bytesPerSecond / kUsb2BytesPerSecond, kUnpacedTarget,
              unpaced.bytesPerSecond < kUnpacedTarget * kUsb2BytesPerSecond ? "  under" : "");
  std::printf("  baseline, one thread making and checking the same bytes: %.0f MB/s; ratio %.2f\n", baseline / 1e6,
              baseline > 0 ? unpaced.bytesPerSecond / baseline : 0.0);
  PrintIntegrity(unpaced.checker);
  intact = intact && unpaced.ok && unpaced.checker.Intact();

  const StreamRun paced = Stream(slot, *board, static_cast<uint64_t>(kUsb2BytesPerSecond), length);
  std::printf("  paced at %.0f MB/s: delivered %.1f MB/s, CPU %.1f %% of one core (target under %.0f %%)%s\n",
              kUsb2BytesPerSecond / 1e6, paced.bytesPerSecond / 1e6, 100 * paced.cpuShare, 100 * kPacedCpuTarget,
              paced.cpuShare > kPacedCpuTarget ? "  over" : "");
  PrintIntegrity(paced.checker);
  intact = intact && paced.ok && paced.checker.Intact();

  VORTAQ_CloseDevice(slot);
  sim::Bus::Get().Unplug(*board);
  if (!intact) std::printf("  FAILED: samples were lost, duplicated or reordered, or the stream did not run\n");
  return intact;
}

}  // namespace vortaq::bench
