// Bulk capture and fast scans. A capture arms the board for a number of samples and a worker
// reads them from pipe 0x86 in the background while the caller polls or aborts; whatever the
// board's block selects (its trigger input or a counter) starts the conversions. A fast scan is
// a capture of exactly one scan under a working block prepared once: the IT scans start it with
// a pulse of counter 2 of block 0, the ZEL scans wait for that counter as the caller runs it.
//
// Lock: the slot's ADCCaptureLock makes the busy test, the arming and the replacement of
// ADCWorker one step; it is taken before the handle-table lock inside the transport. The worker
// never takes it, and no worker is joined under it. The fast-scan blocks of the slot are plain
// memory: the application does not run fast scans of one device from two threads at once.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "adc.h"
#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "rounding.h"
#include "vortaq.h"

namespace vortaq {

// ---- reads of pipe 0x86

Status ReadSamples(uint32_t slot, void* data, uint32_t size, TransferCanceller& canceller) {
  auto* at = static_cast<uint8_t*>(data);
  while (size > 0) {
    uint32_t got = 0;
    const Status status = BulkInNoOpen(slot, pipe::kIn86, at, size, got, &canceller);
    if (status != ERROR_SUCCESS) return status;
    at += got;
    size -= got;
  }
  return ERROR_SUCCESS;
}

// ---- the single-shot worker

TADCWorker::TADCWorker(const WorkerPin& pin, uint32_t bytes, CaptureTarget target, uint32_t chunkBytes)
    : DI(pin.slot),
      TargetPipe(pipe::kIn86),
      BytesLeft(static_cast<int32_t>(bytes)),
      pin_(pin),
      target_(target),
      chunk_(std::max<uint32_t>(chunkBytes, 1)),
      own_(target.own ? bytes : 0),
      ADBuf(target.own ? 0 : std::min(chunk_, bytes)) {}

TADCWorker::~TADCWorker() { Abort(); }

void TADCWorker::Start(const ThreadStartPermit& permit) {
  thread_.Start(permit, pin_, [this] { Run(); });
}

void TADCWorker::Abort() {
  bAbort.store(true);
  canceller_.CancelAndWait();
  thread_.Join();
}

bool TADCWorker::WaitFinished(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(finishMutex_);
  return finishedCv_.wait_for(lock, limit, [this] { return finished_; });
}

void TADCWorker::Finish(Status status) {
  ReturnValue.store(status, std::memory_order_release);
  BytesLeft.store(0, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(finishMutex_);
    finished_ = true;
  }
  finishedCv_.notify_all();
}

void TADCWorker::Run() {
  platform::SetCurrentThreadTimeCritical();
  const auto total = static_cast<uint32_t>(BytesLeft.load());
  // The bytes are placed by count, so a transfer of an odd number of bytes does not shift the
  // words that follow it.
  uint32_t done = 0;
  const Status status = Entry([&]() -> Status {
    while (done < total) {
      if (bAbort.load()) return ERROR_OPERATION_ABORTED;
      const uint32_t wanted = std::min(chunk_, total - done);
      uint8_t* into = target_.own ? own_.data() + done : ADBuf.data();
      uint32_t got = 0;
      const Status read = BulkInNoOpen(DI, TargetPipe, into, wanted, got, &canceller_);
      if (bAbort.load()) return ERROR_OPERATION_ABORTED;
      if (read != ERROR_SUCCESS) return read;
      if (!target_.own) {
        void* at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(target_.caller) + done);
        if (const Status copied = CopyOut(at, ADBuf.data(), got); copied != ERROR_SUCCESS) return copied;
      }
      done += got;
      // 0 is left to Finish, after the result.
      if (done < total) BytesLeft.store(static_cast<int32_t>(total - done), std::memory_order_release);
    }
    return ERROR_SUCCESS;
  });
  Finish(status);
}

bool CaptureRunning(const TDeviceData& dev) { return dev.ADCWorker && dev.ADCWorker->Running(); }

bool AcquisitionRunning(const TDeviceData& dev) {
  return CaptureRunning(dev) || dev.ADCContAcqWorker != nullptr || dev.ADCContBufWorker != nullptr ||
         dev.ConverterClaims != 0;
}

ConverterClaim::ConverterClaim(uint32_t slot) : dev_(Slot(slot)) {
  const uint32_t me = platform::CurrentThreadId();
  std::lock_guard<std::mutex> lock(dev_.ADCCaptureLock);
  // A claim inside another of the same thread (the scan of a source reading) shares it.
  if (dev_.ConverterClaims != 0 && dev_.ConverterClaimer == me) {
    ++dev_.ConverterClaims;
    return;
  }
  if (AcquisitionRunning(dev_)) {
    status_ = ERROR_TOO_MANY_OPEN_FILES;
    return;
  }
  ++dev_.ConverterClaims;
  dev_.ConverterClaimer = me;
}

ConverterClaim::~ConverterClaim() {
  if (status_ != ERROR_SUCCESS) return;
  std::lock_guard<std::mutex> lock(dev_.ADCCaptureLock);
  if (--dev_.ConverterClaims == 0) dev_.ConverterClaimer = 0;
}

Status ArmConverter(uint32_t slot, uint32_t samples) {
  static constexpr uint8_t kArm[4] = {0x05, 0x00, 0x00, 0x00};
  return ControlWrite(slot, request::kADCAcquire, static_cast<uint16_t>(samples >> 16),
                      static_cast<uint16_t>(samples), sizeof kArm, kArm, Memory::Library);
}

Status StartCapture(uint32_t slot, uint32_t bytes, CaptureTarget target, std::shared_ptr<TADCWorker>* started) {
  TDeviceData& dev = Slot(slot);
  const ThreadStartPermit permit;
  if (!permit.Granted()) return ERROR_OPERATION_ABORTED;
  auto worker = std::make_shared<TADCWorker>(WorkerPin::Of(slot), bytes, target, dev.StreamingBlockSize);
  {
    // Held across the arming request: two captures cannot both pass the busy test and arm.
    std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
    if (AcquisitionRunning(dev)) return ERROR_TOO_MANY_OPEN_FILES;
    // Without an armed board the worker would wait for samples that never come.
    const Status status = ArmConverter(slot, bytes / 2);
    if (status != ERROR_SUCCESS) return status;
    worker->Start(permit);
    if (started != nullptr) *started = worker;
    dev.ADCWorker.swap(worker);
  }
  // `worker` now holds the previous capture, which has finished: the last share of it joins
  // its thread, outside the lock.
  return ERROR_SUCCESS;
}

void FreeFinishedCapture(TDeviceData& dev) {
  if (!dev.ADCWorker || dev.ADCWorker->Running()) return;
  dev.ADCWorker->LetThreadGo();
  dev.ADCWorker.reset();
}

void StopCapture(uint32_t slot, WorkerStop stop) {
  TDeviceData& dev = Slot(slot);
  // Aborted under the lock (the worker never takes it, and its read is cancelled at once), so that
  // another stop that comes meanwhile, the exit hook's among them, waits for this one to end.
  std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
  if (!dev.ADCWorker || !TakenBy(stop, dev.ADCWorker->Pin(), slot)) return;
  dev.ADCWorker->Abort();
  dev.ADCWorker.reset();
}

namespace {

using namespace std::chrono_literals;

// A fast scan's samples arrive within this time of its start, or it answers 1460.
constexpr auto kFastScanWait = 1000ms;
// The board's switch for the IT fast scans (request 0xD4, wValue 0x1E, one byte).
constexpr uint16_t kFastScanSwitch = 0x1E;

// The two kinds of fast scan: their blocks in the device record and how they differ.
struct FastScanKind {
  ConfigBlock TDeviceData::*working;
  ConfigBlock TDeviceData::*saved;
  bool it;  // IT: all channels up to 64, the 0xD4 switch, a counter pulse, longer settling
};
constexpr FastScanKind kIT{&TDeviceData::FastITConfig, &TDeviceData::FastITBakConfig, true};
constexpr FastScanKind kZEL{&TDeviceData::ZEL_FastConfig, &TDeviceData::ZEL_FastBakConfig, false};

constexpr uint32_t kITChannels = 64;
constexpr uint8_t kITMinOversample = 3;
constexpr uint8_t kZELMinOversample = 1;

// The shape of the fast-scan exports: resolve, open and the converter test, then `op` on the
// resolved slot, inside the fault barrier.
template <class Op>
Status OnConverter(uint32_t DeviceIndex, Op&& op) {
  return Entry([&] {
    const Status status = OpenWithFeature(DeviceIndex, HasConverter);
    return status != ERROR_SUCCESS ? status : op(DeviceIndex);
  });
}

Status SetFastScanSwitch(uint32_t slot, uint8_t on) {
  return ControlWrite(slot, request::kADCFastScan, kFastScanSwitch, 0, sizeof on, &on, Memory::Library);
}

// Writes a block kept in the device record as ADC_SetConfig would: one never filled (shorter
// than the board's block) answers 122.
Status WriteKeptBlock(uint32_t slot, const ConfigBlock& block) {
  const uint32_t size = Slot(slot).ConfigBytes;
  if (block.size() < size) return ERROR_INSUFFICIENT_BUFFER;
  return WriteConfigBlock(slot, std::span(block).first(size));
}

// Channels 0 .. channels - 1 in a block's limit bytes: start 0, the end split into its nibbles.
void SetChannelsFromZero(ConfigBlock& block, uint32_t channels) {
  const auto end = static_cast<uint8_t>(channels - 1);
  block[adc::kLimitsByte] = static_cast<uint8_t>((end & 0x0F) << 4);
  if (block.size() >= adc::kLongBlock) block[adc::kLimitsHighByte] = end & 0xF0;
}

// Saves the board's block and gives the board the working block of `kind`. A block that could
// not be read leaves both kept blocks as they were, so that a reset never writes back a block
// the board did not give.
Status PrepareFastScan(uint32_t slot, const FastScanKind& kind) {
  TDeviceData& dev = Slot(slot);
  ConfigBlock saved;
  Status status = ReadConfigBlock(slot, saved);
  if (status != ERROR_SUCCESS) return status;
  ConfigBlock& working = dev.*kind.working;
  working.resize(saved.size());
  std::copy_n(saved.begin(), adc::kRangeBytes, working.begin());
  working[adc::kCalModeByte] = 0;
  working[adc::kTriggerByte] =
      static_cast<uint8_t>((saved[adc::kTriggerByte] & adc::kKeptTriggerBit) | adc::kScanBit | adc::kCounterStart);
  const uint8_t minOversample = kind.it ? kITMinOversample : kZELMinOversample;
  working[adc::kOversampleByte] = std::max(saved[adc::kOversampleByte], minOversample);
  if (kind.it) {
    SetChannelsFromZero(working, std::min<uint32_t>(dev.ADCMUXChannels, kITChannels));
  } else {
    working[adc::kLimitsByte] = saved[adc::kLimitsByte];
    if (saved.size() >= adc::kLongBlock) working[adc::kLimitsHighByte] = saved[adc::kLimitsHighByte];
  }
  const ConfigBlock& kept = (dev.*kind.saved = std::move(saved));

  status = WriteConfigBlock(slot, working);
  if (status == ERROR_SUCCESS && kind.it) status = SetFastScanSwitch(slot, 1);
  if (status != ERROR_SUCCESS) WriteConfigBlock(slot, kept);  // the board gets its own block back
  return status;
}

// One fast scan in volts into pData[start .. end].
Status FastScan(uint32_t slot, const FastScanKind& kind, double* pData) {
  TDeviceData& dev = Slot(slot);
  ScanSamples scan;
  scan.block = dev.*kind.working;
  // A scan before its preparation has no working block: an internal failure.
  if (scan.block.size() < adc::kShortBlock) return ERROR_INTERNAL_ERROR;
  scan.rangeShift = dev.RangeShift;
  scan.limits = DecodeScanLimits(scan.block);
  scan.oversample = scan.block[adc::kOversampleByte];
  const uint32_t samples = scan.limits.channels * (scan.oversample + 1);

  // The worker reads into memory of its own: after a 1460 it may still be writing there. The
  // share kept here keeps it alive while this thread waits, whoever replaces or stops it.
  std::shared_ptr<TADCWorker> worker;
  Status status = StartCapture(slot, 2 * samples, CaptureTarget::Own(), &worker);
  if (status != ERROR_SUCCESS) return status;
  if (kind.it) {
    // Mode 0 drives counter 2's output low and mode 1 high: the edge starts the conversions.
    CTR_8254Mode(slot, 0, 2, 0);
    CTR_8254Mode(slot, 0, 2, 1);
  }
  if (!worker->WaitFinished(kFastScanWait)) return ERROR_TIMEOUT;
  worker->Join();
  if ((status = worker->Result()) != ERROR_SUCCESS) return status;
  scan.words = WordsFromBytes(worker->OwnBytes());
  if (scan.words.size() < samples) return ERROR_HANDLE_EOF;

  NearestRoundingScope rounding;
  return WriteScanEntries(pData, scan.limits, [&](uint32_t i, uint32_t c) {
    // Range group 0 of the IT scans takes its channels' later samples: the first ones still
    // settle after the switch to the scan's first channel.
    const uint32_t settled = kind.it && (c >> scan.rangeShift) == 0 ? 4 : 1;
    return scan.Volts(c, scan.Mean(i, std::min(settled, scan.oversample)));
  });
}

Status ResetFastScan(uint32_t slot, const FastScanKind& kind) {
  const Status status = WriteKeptBlock(slot, Slot(slot).*kind.saved);
  if (status != ERROR_SUCCESS || !kind.it) return status;
  return SetFastScanSwitch(slot, 0);
}

}  // namespace
}  // namespace vortaq

using namespace vortaq;

namespace {

Status OpenBulk(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.bADCBulk; });
}

// The shape of the poll and the abort: `op` on a share of the slot's last capture worker,
// taken under the capture lock; 2 before the first capture.
template <class Op>
Status OnLastCapture(uint32_t DeviceIndex, Op&& op) {
  return Entry([&] {
    const Status status = OpenBulk(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    TDeviceData& dev = Slot(DeviceIndex);
    std::shared_ptr<TADCWorker> worker;
    {
      std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
      worker = dev.ADCWorker;
    }
    return worker ? op(*worker) : ERROR_FILE_NOT_FOUND;
  });
}

}  // namespace

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkAcquire(uint32_t DeviceIndex, uint32_t BufSize, void* pBuf) {
  return Entry([&] {
    const Status status = OpenBulk(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    // Whole samples only, and a count the worker's signed byte counter holds.
    if (BufSize % 2 != 0 || BufSize > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
      return ERROR_INVALID_PARAMETER;
    return StartCapture(DeviceIndex, BufSize, CaptureTarget::Caller(pBuf));
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkPoll(uint32_t DeviceIndex, uint32_t* pBytesLeft) {
  return OnLastCapture(DeviceIndex, [&](TADCWorker& worker) {
    const auto left = static_cast<uint32_t>(worker.BytesLeft.load(std::memory_order_acquire));
    // The application sees the end here: the worker's thread is not left to outlive it.
    if (left == 0) worker.Join();
    // A finished capture answers its own result: an aborted or failed one is no success.
    if (left == 0 && worker.Result() != ERROR_SUCCESS) return worker.Result();
    return CopyOut(pBytesLeft, &left, sizeof left);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkAbort(uint32_t DeviceIndex) {
  return OnLastCapture(DeviceIndex, [](TADCWorker& worker) {
    if (!worker.Running()) {
      worker.Join();
      return worker.Result();
    }
    // The pending read is cancelled, so the worker ends now (995) and a new capture can start.
    worker.Abort();
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_InitFastITScanV(uint32_t DeviceIndex) {
  return OnConverter(DeviceIndex, [](uint32_t slot) { return PrepareFastScan(slot, kIT); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_SetFastITScanVChannels(uint32_t DeviceIndex, uint32_t NewChannels) {
  return OnConverter(DeviceIndex, [&](uint32_t slot) {
    TDeviceData& dev = Slot(slot);
    ConfigBlock& working = dev.FastITConfig;
    if (working.size() < adc::kShortBlock) return ERROR_NOT_READY;
    // No channels would wrap to an end channel of 255: a scan of channels the board lacks.
    if (NewChannels == 0) return ERROR_INVALID_PARAMETER;
    SetChannelsFromZero(working, std::min<uint32_t>(NewChannels, dev.ADCMUXChannels));
    return WriteKeptBlock(slot, working);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetFastITScanV(uint32_t DeviceIndex, double* pData) {
  return OnConverter(DeviceIndex, [&](uint32_t slot) { return FastScan(slot, kIT, pData); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_ResetFastITScanV(uint32_t DeviceIndex) {
  return OnConverter(DeviceIndex, [](uint32_t slot) { return ResetFastScan(slot, kIT); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetITScanV(uint32_t DeviceIndex, double* pData) {
  return OnConverter(DeviceIndex, [&](uint32_t slot) {
    Status status = PrepareFastScan(slot, kIT);
    if (status != ERROR_SUCCESS) return status;
    if ((status = FastScan(slot, kIT, pData)) != ERROR_SUCCESS) {
      ResetFastScan(slot, kIT);  // the scan's failure is the answer
      return status;
    }
    return ResetFastScan(slot, kIT);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_ZEL_InitFastScanV(uint32_t DeviceIndex) {
  return OnConverter(DeviceIndex, [](uint32_t slot) { return PrepareFastScan(slot, kZEL); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_ZEL_ResetFastScanV(uint32_t DeviceIndex) {
  return OnConverter(DeviceIndex, [](uint32_t slot) { return ResetFastScan(slot, kZEL); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_ZEL_GetFastScanV(uint32_t DeviceIndex, double* pData) {
  return OnConverter(DeviceIndex, [&](uint32_t slot) { return FastScan(slot, kZEL, pData); });
}
