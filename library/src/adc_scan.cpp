// Analog-input scans: one scan of the channels the configuration block names, started by
// software or by the board's trigger (with a software start once a time-out has passed),
// averaged per channel and handed over as counts or volts; and the immediate read of boards
// without the bulk converter.
//
// A scan changes the board's block for itself (scan bit, software start, oversampling within
// the 1024 samples one scan moves) and leaves it so. No lock guards the slot: the application
// does not run two scans, or a scan and an acquisition, on one device at the same time.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <optional>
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

std::vector<uint16_t> WordsFromBytes(std::span<const uint8_t> bytes) {
  std::vector<uint16_t> words(bytes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return words;
}

double ScanSamples::Mean(uint32_t index, uint32_t first) const {
  const std::size_t base = std::size_t{index} * (oversample + 1);
  uint32_t sum = 0;  // at most 256 samples of 65535
  for (uint32_t k = first; k <= oversample; ++k) sum += words[base + k];
  return static_cast<double>(sum) / (oversample - first + 1);
}

double ScanSamples::Volts(uint32_t channel, double mean) const {
  const std::size_t group = channel >> rangeShift;
  if (group >= block.size()) return std::numeric_limits<double>::quiet_NaN();
  return CountsToVolts(mean, block[group]);
}

namespace {

// One scan moves at most this many samples; the oversampling is lowered to keep within it.
constexpr uint32_t kMaxScanSamples = 1024;
// What ADC_GetChannelV answers for a channel outside the scan: the default NaN of x86
// arithmetic, the quiet NaN with the sign bit set.
constexpr double kNoReading = std::bit_cast<double>(uint64_t{0xFFF8000000000000});

// The software start: request 0xBF OUT, the channel in wIndex, no data. The board starts the
// run that the block and the last arming describe.
Status SoftwareStart(uint32_t slot, uint16_t channel) {
  return ControlWrite(slot, request::kADCImmediate, 0, channel, 0, nullptr);
}

// The time-out start of a triggered scan: when no trigger has started the board within
// TimeoutMS milliseconds, the thread sends the software start. A start that fails ends the
// scan's read, which would otherwise wait for samples that cannot come. Lives inside one scan.
class TTimeoutTriggerThread {
 public:
  TTimeoutTriggerThread(int32_t slot, int32_t timeoutMs, TransferCanceller& scanRead)
      : DI(slot), TimeoutMS(timeoutMs), scanRead_(scanRead) {}
  ~TTimeoutTriggerThread() { Stop(); }
  TTimeoutTriggerThread(const TTimeoutTriggerThread&) = delete;
  TTimeoutTriggerThread& operator=(const TTimeoutTriggerThread&) = delete;

  void Start(const ThreadStartPermit& permit) {
    thread_.Start(permit, WorkerPin::Of(static_cast<uint32_t>(DI)), [this] { Run(); });
  }

  // Asks the thread to end and waits for it; bTimeout and StartStatus are final afterwards.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      terminated_ = true;
    }
    wake_.notify_all();
    thread_.Join();
  }

  const int32_t DI;
  const int32_t TimeoutMS;
  bool bTimeout = false;            // the delay passed and the start was sent
  Status StartStatus = ERROR_SUCCESS;  // that start's status

 private:
  void Run() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(TimeoutMS), [this] { return terminated_; })) return;
    }
    StartStatus = Entry([&] { return SoftwareStart(static_cast<uint32_t>(DI), 0); });
    bTimeout = true;
    if (StartStatus != ERROR_SUCCESS) scanRead_.CancelAndWait();
  }

  TransferCanceller& scanRead_;
  std::mutex mutex_;  // guards terminated_; taken alone
  std::condition_variable wake_;
  bool terminated_ = false;
  LibraryThread thread_;
};

// A board without the bulk converter: one read of its immediate words (request 0xBF IN), taken
// as channels 0 .. ImmADCs - 1 on the 0-5 V range without oversampling.
Status ImmediateScan(uint32_t slot, ScanSamples& scan) {
  const TDeviceData& dev = Slot(slot);
  if (dev.ImmADCs == 0) return ERROR_BAD_TOKEN_TYPE;
  std::vector<uint8_t> bytes(2 * std::size_t{dev.ImmADCs});
  // A short reply would leave channels without a reading: it answers 38.
  const Status status = VendorReadExact(slot, request::kADCImmediate, 0, 0, static_cast<uint32_t>(bytes.size()),
                                        bytes.data(), Memory::Library);
  if (status != ERROR_SUCCESS) return status;
  constexpr uint8_t kZeroToFiveVolts = 2;
  scan.block.assign(adc::kRangeBytes, kZeroToFiveVolts);
  scan.rangeShift = 0;
  scan.limits = ScanLimits::Of(0, static_cast<uint8_t>(dev.ImmADCs - 1));
  scan.oversample = 0;
  scan.words = WordsFromBytes(bytes);
  return ERROR_SUCCESS;
}

// The block for one scan: the scan bit set, the start source cleared for a software scan and
// kept for a triggered one, at least two conversions per channel and at most 1024 samples.
void PrepareScanBlock(ConfigBlock& block, bool triggered, ScanSamples& scan) {
  uint8_t& trigger = block[adc::kTriggerByte];
  if (!triggered) trigger &= static_cast<uint8_t>(~adc::kStartSourceBits);
  trigger |= adc::kScanBit;
  scan.limits = DecodeScanLimits(block);
  uint32_t oversample = std::max<uint32_t>(block[adc::kOversampleByte], 1);
  if (scan.limits.channels * (oversample + 1) > kMaxScanSamples) oversample = kMaxScanSamples / scan.limits.channels - 1;
  block[adc::kOversampleByte] = static_cast<uint8_t>(oversample);
  scan.oversample = oversample;
}

// One scan on a resolved slot: TimeoutMS 0 starts it by software, any other value waits that
// long for the board's trigger before the software start (1460 then, with the samples).
Status ScanConverter(uint32_t slot, int32_t TimeoutMS, ScanSamples& scan) {
  TDeviceData& dev = Slot(slot);
  if (!HasConverter(dev)) return ERROR_BAD_TOKEN_TYPE;
  // A capture, a continuous acquisition or another scan reads pipe 0x86 and owns the board's
  // arming: the scan answers 4 rather than wait for samples that go to the other reader.
  const ConverterClaim claim(slot);
  if (claim.status() != ERROR_SUCCESS) return claim.status();
  const bool triggered = TimeoutMS != 0;
  // The time-out start runs on a thread of its own, which no longer starts once the process has
  // begun to end: the scan then changes nothing.
  std::optional<ThreadStartPermit> permit;
  if (triggered && !permit.emplace().Granted()) return ERROR_OPERATION_ABORTED;
  Status status = ReadConfigBlock(slot, scan.block);
  if (status != ERROR_SUCCESS) return status;
  PrepareScanBlock(scan.block, triggered, scan);
  scan.rangeShift = dev.RangeShift;
  // The samples are counted from the block that the board is given, and only once it has it.
  if ((status = WriteConfigBlock(slot, scan.block)) != ERROR_SUCCESS) return status;
  const uint32_t samples = scan.limits.channels * (scan.oversample + 1);
  if ((status = ArmConverter(slot, samples)) != ERROR_SUCCESS) return status;

  std::vector<uint8_t> bytes(2 * std::size_t{samples});
  const auto size = static_cast<uint32_t>(bytes.size());
  TransferCanceller read;
  if (!triggered) {
    if ((status = SoftwareStart(slot, 0)) != ERROR_SUCCESS) return status;
    status = ReadSamples(slot, bytes.data(), size, read);
  } else {
    TTimeoutTriggerThread timeout(static_cast<int32_t>(slot), TimeoutMS, read);
    timeout.Start(*permit);
    permit.reset();
    status = ReadSamples(slot, bytes.data(), size, read);
    timeout.Stop();
    // The read ended early because the time-out start failed: that failure is the answer.
    if (status != ERROR_SUCCESS && timeout.StartStatus != ERROR_SUCCESS) return timeout.StartStatus;
    if (status == ERROR_SUCCESS && timeout.bTimeout) status = ERROR_TIMEOUT;
  }
  if (status == ERROR_SUCCESS || status == ERROR_TIMEOUT) scan.words = WordsFromBytes(bytes);
  return status;
}

// GetScanCore: resolves the device index in place and takes one scan.
Status GetScanCore(uint32_t& DeviceIndex, int32_t TimeoutMS, ScanSamples& scan) {
  const Status status = ResolveAndOpenDevice(DeviceIndex);
  if (status != ERROR_SUCCESS) return status;
  // Boards without the bulk converter have no trigger: the time-out does not apply.
  return Slot(DeviceIndex).bADCBulk ? ScanConverter(DeviceIndex, TimeoutMS, scan) : ImmediateScan(DeviceIndex, scan);
}

// The first sample averaged: the first conversion of each channel is dropped, unless there is
// only one (the immediate words).
uint32_t FirstAveraged(const ScanSamples& scan) { return std::min<uint32_t>(scan.oversample, 1); }

Status WriteCounts(uint16_t* pBuf, const ScanSamples& scan) {
  NearestRoundingScope rounding;
  const uint32_t first = FirstAveraged(scan);
  return WriteScanEntries(pBuf, scan.limits, [&](uint32_t i, uint32_t) {
    return static_cast<uint16_t>(std::nearbyint(scan.Mean(i, first)));
  });
}

Status WriteVolts(double* pData, const ScanSamples& scan) {
  NearestRoundingScope rounding;
  const uint32_t first = FirstAveraged(scan);
  return WriteScanEntries(pData, scan.limits, [&](uint32_t i, uint32_t c) { return scan.Volts(c, scan.Mean(i, first)); });
}

// The trigger exports take a time-out of 0 or less as 1 ms: 0 would mean a software scan.
int32_t TriggerTimeout(int32_t TimeoutMS) { return std::max(TimeoutMS, 1); }

}  // namespace
}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetImmediate(uint32_t DeviceIndex, uint32_t Channel, uint16_t* pBuf) {
  return Entry([&] {
    Status status = OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.bADCBulk; });
    if (status != ERROR_SUCCESS) return status;
    {
      TDeviceData& dev = Slot(DeviceIndex);
      std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
      if (CaptureRunning(dev)) return ERROR_TOO_MANY_OPEN_FILES;
    }
    // Nothing is read back: the conversions go to pipe 0x86 and the caller's word stays 0.
    const uint16_t nothing = 0;
    if ((status = CopyOut(pBuf, &nothing, sizeof nothing)) != ERROR_SUCCESS) return status;
    return SoftwareStart(DeviceIndex, static_cast<uint16_t>(Channel));
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetScan(uint32_t DeviceIndex, uint16_t* pBuf) {
  return Entry([&] {
    ScanSamples scan;
    const Status status = GetScanCore(DeviceIndex, 0, scan);
    return status != ERROR_SUCCESS ? status : WriteCounts(pBuf, scan);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetScanV(uint32_t DeviceIndex, double* pData) {
  return Entry([&] {
    ScanSamples scan;
    const Status status = GetScanCore(DeviceIndex, 0, scan);
    return status != ERROR_SUCCESS ? status : WriteVolts(pData, scan);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetTrigScan(uint32_t DeviceIndex, uint16_t* pBuf, int32_t TimeoutMS) {
  return Entry([&] {
    ScanSamples scan;
    // After a time-out start (1460) the counts are not delivered.
    const Status status = GetScanCore(DeviceIndex, TriggerTimeout(TimeoutMS), scan);
    return status != ERROR_SUCCESS ? status : WriteCounts(pBuf, scan);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetTrigScanV(uint32_t DeviceIndex, double* pData, int32_t TimeoutMS) {
  return Entry([&] {
    ScanSamples scan;
    // The volts of a scan the time-out started are delivered, with 1460.
    const Status status = GetScanCore(DeviceIndex, TriggerTimeout(TimeoutMS), scan);
    if (status != ERROR_SUCCESS && status != ERROR_TIMEOUT) return status;
    const Status written = WriteVolts(pData, scan);
    return written != ERROR_SUCCESS ? written : status;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetChannelV(uint32_t DeviceIndex, uint32_t ChannelIndex, double* pVolts) {
  return Entry([&] {
    Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    const TDeviceData& dev = Slot(DeviceIndex);
    if (!dev.bADCBulk && dev.ImmADCs == 0) return ERROR_BAD_TOKEN_TYPE;
    if (ChannelIndex >= (dev.bADCBulk ? dev.ADCMUXChannels : dev.ImmADCs)) return ERROR_INVALID_INDEX;
    ScanSamples scan;
    if ((status = GetScanCore(DeviceIndex, 0, scan)) != ERROR_SUCCESS) return status;
    // A channel of the board outside the scanned channels has no reading.
    double volts = kNoReading;
    const ScanLimits& limits = scan.limits;
    if (ChannelIndex >= limits.start && ChannelIndex <= limits.end) {
      NearestRoundingScope rounding;
      volts = scan.Volts(ChannelIndex, scan.Mean(ChannelIndex - limits.start, FirstAveraged(scan)));
    }
    return CopyOut(pVolts, &volts, sizeof volts);
  });
}
