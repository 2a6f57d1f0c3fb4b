// Analog input: what the analog-input families share besides their exports. The ADC
// configuration block and its codes, the counts-to-volts rule, the samples of one scan, the
// single-shot capture worker and the reads of pipe 0x86 that a stop from another thread ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/device_table.h"
#include "core/entry.h"
#include "core/library_thread.h"
#include "core/status.h"
#include "core/transport.h"

namespace vortaq {

// ---- the ADC configuration block, byte by byte as it crosses the wire (0xD2 / 0xBE)

namespace adc {
inline constexpr std::size_t kRangeBytes = 16;      // bytes 0-15: one range byte per group
inline constexpr std::size_t kCalModeByte = 16;     // 0 = input channels; 1, 3, 5, 7 = sources
inline constexpr std::size_t kTriggerByte = 17;
inline constexpr std::size_t kLimitsByte = 18;      // start channel low nibble, end high nibble
inline constexpr std::size_t kOversampleByte = 19;  // n: n + 1 conversions per channel
inline constexpr std::size_t kLimitsHighByte = 20;  // bits 4-7 of both channels, 21-byte blocks
inline constexpr uint32_t kShortBlock = 20;         // the 16-channel boards' block
inline constexpr uint32_t kLongBlock = 21;          // with the channel-limits high byte

inline constexpr uint8_t kRangeCodeBits = 0x07;
inline constexpr uint8_t kStartSourceBits = 0x03;   // 0: software start only
inline constexpr uint8_t kCounterStart = 0x01;      // counter 2 of block 0 starts conversions
inline constexpr uint8_t kScanBit = 0x04;           // one start converts start .. end
inline constexpr uint8_t kKeptTriggerBit = 0x10;    // carried over by the fast scans

// Every channel number a block can name (8-bit).
inline constexpr uint32_t kChannelNumbers = 256;
}  // namespace adc

using ConfigBlock = std::vector<uint8_t>;

// A board whose analog-input settings live in a configuration block: the bulk converter and a
// block with every byte up to the oversample byte. Every analog-input product that has the one
// has the other.
bool HasConverter(const TDeviceData& dev);

// The board's block (request 0xD2) on a resolved, open slot, exactly ConfigBytes long: 0, the
// transfer status, or 38 when the board answered fewer bytes (`block` is then left as it was).
Status ReadConfigBlock(uint32_t slot, ConfigBlock& block);
// Writes a block (request 0xBE) of ConfigBytes bytes, held in library memory (a caller's block
// is copied in first).
Status WriteConfigBlock(uint32_t slot, std::span<const uint8_t> block);

// The channels of a scan as a block names them: start and end (8-bit channel numbers) and
// their count, end - start + 1 modulo 256. A count of 0 there means every channel number from
// the start round to the end, 256 of them, and is taken so.
struct ScanLimits {
  uint8_t start = 0;
  uint8_t end = 0;
  uint32_t channels = 0;  // 1 to 256

  static ScanLimits Of(uint8_t start, uint8_t end);
  // The scan writes caller entries start .. end: none when the end lies below the start.
  uint32_t Entries() const { return end >= start ? end - start + 1u : 0u; }
};
ScanLimits DecodeScanLimits(std::span<const uint8_t> block);

// A mean count (0 to 65535) in volts through a range byte (its low three bits).
double CountsToVolts(double mean, uint8_t rangeByte);

// The samples of one scan in scan order: the `oversample` + 1 samples of channel index i
// (i = 0 for the start channel) are the words i x (oversample + 1) + k. `block` holds the range
// bytes the scan ran under.
struct ScanSamples {
  ConfigBlock block;
  uint8_t rangeShift = 0;
  ScanLimits limits;
  uint32_t oversample = 0;
  std::vector<uint16_t> words;

  // The mean of samples first .. oversample of channel index i.
  double Mean(uint32_t index, uint32_t first) const;
  // A mean of `channel` in volts by its group's range byte; NaN for a channel whose range byte
  // would lie beyond the block, which the block then does not give.
  double Volts(uint32_t channel, double mean) const;
};

// Little-endian 16-bit counts as pipe 0x86 and the immediate read deliver them.
std::vector<uint16_t> WordsFromBytes(std::span<const uint8_t> bytes);

// Writes value(i, c) for every channel c = start .. end of a scan (channel index i = c - start)
// into entry c of the caller's array, with one guarded copy (998 when it cannot be written).
// Entries outside start .. end stay as they were.
template <class T, class Value>
Status WriteScanEntries(T* pCaller, const ScanLimits& limits, Value&& value) {
  const uint32_t entries = limits.Entries();
  if (entries == 0) return ERROR_SUCCESS;
  std::vector<T> values(entries);
  for (uint32_t i = 0; i < entries; ++i) values[i] = value(i, limits.start + i);
  // The caller's pointer is only an address here: the guarded copy finds out what lies there.
  void* first = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(pCaller) + sizeof(T) * limits.start);
  return CopyOut(first, values.data(), sizeof(T) * entries);
}

// ---- reads of pipe 0x86

// Reads exactly `size` bytes of pipe 0x86 into library memory, joining partial transfers (one
// that moves nothing is made again): 0, the first failing transfer's status, or 995 once
// `canceller` was cancelled from another thread.
Status ReadSamples(uint32_t slot, void* data, uint32_t size, TransferCanceller& canceller);

// ---- the single-shot capture worker

// Where a capture's samples go: the caller's buffer, or memory of the worker's own (the fast
// scans, whose call may return before the worker has finished).
struct CaptureTarget {
  void* caller = nullptr;
  bool own = false;
  static CaptureTarget Caller(void* buffer) { return {buffer, false}; }
  static CaptureTarget Own() { return {nullptr, true}; }
};

// Reads BytesLeft bytes from pipe 0x86 in chunks of at most the slot's StreamingBlockSize, into
// the caller's buffer of a capture (which the caller keeps valid until the worker has
// finished) or into memory of its own (the fast scans, whose call may return before the worker
// has finished). Shared by the slot's ADCWorker and whoever waits on it; the last share stops
// it.
class TADCWorker {
 public:
  TADCWorker(const WorkerPin& pin, uint32_t bytes, CaptureTarget target, uint32_t chunkBytes);
  ~TADCWorker();  // Abort, then the thread is joined
  TADCWorker(const TADCWorker&) = delete;
  TADCWorker& operator=(const TADCWorker&) = delete;

  void Start(const ThreadStartPermit& permit);
  // Asks the worker to stop, cancels its pending read and waits until its thread has ended
  // (995 as its result unless it had finished). Any number of threads may abort at once: one
  // of them joins the thread, the others wait until it has.
  void Abort();
  // Waits until the thread of a worker that has finished has ended, so that no thread is left
  // behind a capture whose end the application has seen.
  void Join() { thread_.Join(); }
  // Lets the thread of a worker that has finished end by itself, without waiting for it.
  void LetThreadGo() { thread_.Detach(); }
  // Waits at most `limit` for the worker to finish; true when it has.
  bool WaitFinished(std::chrono::milliseconds limit);
  bool Running() const { return BytesLeft.load(std::memory_order_acquire) != 0; }
  // 0, 995 after an abort, or the status that ended it. Final once BytesLeft is 0.
  Status Result() const { return ReturnValue.load(std::memory_order_acquire); }
  // The bytes read into the worker's own memory; complete once it has finished with 0.
  std::span<const uint8_t> OwnBytes() const { return own_; }

  const WorkerPin& Pin() const { return pin_; }

  const uint32_t DI;
  const uint32_t TargetPipe;
  // Bytes still to read; 0 once the worker has finished, whatever the outcome. Written by the
  // worker after ReturnValue, so that a caller seeing 0 also sees the result.
  std::atomic<int32_t> BytesLeft;
  std::atomic<bool> bAbort{false};

 private:
  void Run();
  void Finish(Status status);

  std::atomic<Status> ReturnValue{ERROR_SUCCESS};
  const WorkerPin pin_;
  const CaptureTarget target_;
  const uint32_t chunk_;       // bytes per read
  std::vector<uint8_t> own_;
  std::vector<uint8_t> ADBuf;  // one chunk on its way to the caller's buffer
  TransferCanceller canceller_;  // ends the pending read when the worker is stopped
  std::mutex finishMutex_;  // guards finished_; taken alone
  std::condition_variable finishedCv_;
  bool finished_ = false;
  LibraryThread thread_;
};

// Arms the converter for `samples` samples (request 0xBC with the sample count split into wValue
// and wIndex): a start then converts them onto pipe 0x86.
Status ArmConverter(uint32_t slot, uint32_t samples);

// A single-shot capture still reads. The caller holds the slot's ADCCaptureLock.
bool CaptureRunning(const TDeviceData& dev);
// A capture still reads, a continuous acquisition is set, or a scan or calibration measurement
// uses the converter: the busy test of every acquisition and scan (4). The caller holds the
// slot's ADCCaptureLock.
bool AcquisitionRunning(const TDeviceData& dev);

// Arms the board for `bytes` / 2 samples (request 0xBC) and starts a worker that reads them
// into `target`; it replaces the slot's finished worker. 0, 4 while an acquisition runs, 995 once
// the process has begun to end, or the arming request's status (nothing started). `started` receives a share of the new worker.
Status StartCapture(uint32_t slot, uint32_t bytes, CaptureTarget target,
                    std::shared_ptr<TADCWorker>* started = nullptr);

// The converter held by one scan or calibration measurement (arming, start and the read of its
// samples) on a resolved slot: while it is held, scans, captures and continuous starts answer 4,
// so that two readers never wait on one pipe for samples only one of them gets. A claim that
// the thread holding the converter makes inside its own shares it.
class ConverterClaim {
 public:
  explicit ConverterClaim(uint32_t slot);
  ~ConverterClaim();
  ConverterClaim(const ConverterClaim&) = delete;
  ConverterClaim& operator=(const ConverterClaim&) = delete;
  // 0 when the converter is held, 4 when something else was using it.
  Status status() const { return status_; }

 private:
  TDeviceData& dev_;
  Status status_ = ERROR_SUCCESS;
};

}  // namespace vortaq
