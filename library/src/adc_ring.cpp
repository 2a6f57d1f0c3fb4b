// Ring acquisition and data read-back. The ring start runs the continuous acquisition with a
// pool of three buffers whose consumer copies every filled buffer into a ring of sample words;
// ADC_ReadData takes whole scans out of the ring and converts them to volts by the caller's
// configuration block; ADC_FullStartRing configures, calibrates and starts in one call.
#include "adc_ring.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "adc.h"
#include "adc_cal.h"
#include "adc_continuous.h"
#include "core/device_table.h"
#include "core/entry.h"
#include "rounding.h"
#include "vortaq.h"

namespace vortaq {

// ---- the ring

TRingAcqData::TRingAcqData(uint32_t words) : L(words), RingBuffer(new uint16_t[words]) {}

namespace {
// The ring's words are copied one at a time as relaxed atomics: a writer that overtakes a reader
// lagging a whole ring behind (which the ring allows) leaves that reader stale or mixed words,
// never a data race.
void StoreWords(uint16_t* to, const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t word;
    std::memcpy(&word, bytes + std::size_t{i} * 2, sizeof word);
    std::atomic_ref<uint16_t>(to[i]).store(word, std::memory_order_relaxed);
  }
}

void LoadWords(uint16_t* to, uint16_t* from, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) to[i] = std::atomic_ref<uint16_t>(from[i]).load(std::memory_order_relaxed);
}
}  // namespace

void TRingAcqData::Write(const uint8_t* bytes, uint32_t size) {
  const uint32_t words = size / 2;
  if (words == 0) return;
  // Only this thread moves iNextWrite.
  const uint32_t at = iNextWrite.load(std::memory_order_relaxed);
  const uint32_t room = L - at;
  const uint32_t first = std::min(words, room);
  StoreWords(RingBuffer.get() + at, bytes, first);
  StoreWords(RingBuffer.get(), bytes + std::size_t{first} * 2, words - first);
  iNextWrite.store(words < room ? at + words : words - room, std::memory_order_release);
  hSem.Release();
}

void TRingAcqData::MarkEnded() {
  bEnded.store(true, std::memory_order_release);
  hSem.Release();
}

void TRingAcqData::EnterReader() {
  std::lock_guard<std::mutex> lock(readersMutex_);
  ++readers_;
}

void TRingAcqData::LeaveReader() {
  // Notified under the lock, so that the end, once it sees no reader, cannot miss the wake-up.
  std::lock_guard<std::mutex> lock(readersMutex_);
  --readers_;
  readersLeft_.notify_all();
}

void TRingAcqData::WaitUntilNoReader() {
  std::unique_lock<std::mutex> lock(readersMutex_);
  readersLeft_.wait(lock, [this] { return readers_ == 0; });
}

uint32_t TRingAcqData::Readers() {
  std::lock_guard<std::mutex> lock(readersMutex_);
  return readers_;
}

uint32_t TRingAcqData::FillCount() const {
  const uint32_t write = iNextWrite.load(std::memory_order_acquire);
  const uint32_t read = iNextRead.load(std::memory_order_relaxed);
  return write >= read ? write - read : write + L - read;
}

void TRingAcqData::CopyOut(uint16_t* to, uint32_t count) {
  const uint32_t at = iNextRead.load(std::memory_order_relaxed);
  const uint32_t first = std::min(count, L - at);
  LoadWords(to, RingBuffer.get() + at, first);
  LoadWords(to + first, RingBuffer.get(), count - first);
  const uint32_t next = at + count;  // below 2 L: no wrap of the 32-bit sum
  iNextRead.store(next >= L ? next - L : next, std::memory_order_release);
}

namespace {

constexpr uint32_t kMinRingBytes = 4096;
constexpr uint32_t kRingPoolBuffers = 3;
constexpr uint32_t kPacket = 512;
constexpr uint32_t kRingBytesPerPacket = 4096;  // a default pool buffer: a packet per 4 KiB of ring

using Clock = std::chrono::steady_clock;

// The scans ADC_ReadData takes, as the caller's block describes them.
struct RingScans {
  ConfigBlock block;     // the caller's block, ConfigBytes long
  uint32_t start = 0;    // first channel
  uint32_t end = 0;      // last channel; below the first: the scan wraps past the last channel
  uint32_t channels = 0;           // C
  uint32_t oversample = 1;         // n, conversions per channel
  uint64_t WordsPerScan() const { return uint64_t{channels} * oversample; }
};

// The scan of the caller's block on this board: 87 for a channel the board lacks, whose range
// byte the block may not hold and whose scan the board never makes.
Status DecodeRingScans(const TDeviceData& dev, const uint8_t* pConfigBlock, RingScans& scans) {
  scans.block.resize(dev.ConfigBytes);
  ReadCallerBytes(scans.block.data(), pConfigBlock, scans.block.size());
  const ConfigBlock& b = scans.block;
  scans.start = b[adc::kLimitsByte] & 0x0F;
  scans.end = b[adc::kLimitsByte] >> 4;
  if (b.size() >= adc::kLongBlock) {
    scans.start |= (b[adc::kLimitsHighByte] & 0x0F) << 4;
    scans.end |= b[adc::kLimitsHighByte] & 0xF0;
  }
  const uint32_t mux = dev.ADCMUXChannels;
  if (scans.start >= mux || scans.end >= mux) return ERROR_INVALID_PARAMETER;
  scans.channels = scans.end >= scans.start ? scans.end - scans.start + 1 : mux - scans.start + scans.end + 1;
  scans.oversample = b[adc::kOversampleByte] + 1u;
  return ERROR_SUCCESS;
}

// Volts of every channel of `count` scans, scan after scan: each value is the sum of its n
// counts through the channel's range code, times 2^-16 / n.
std::vector<double> ConvertRingData(const TDeviceData& dev, const RingScans& scans, const std::vector<uint16_t>& words,
                                    uint64_t count) {
  const uint32_t n = scans.oversample;
  const double factor = 0x1p-16 / n;
  std::vector<double> volts(count * scans.channels);
  const uint16_t* word = words.data();
  uint32_t channel = scans.start;
  for (double& value : volts) {
    const uint8_t code = scans.block[channel >> dev.RangeShift] & adc::kRangeCodeBits;
    int64_t sum = 0;
    for (uint32_t k = 0; k < n; ++k) sum += *word++;
    if ((code & 1) != 0) sum = 2 * sum - int64_t{n} * 65536;  // bipolar
    if ((code & 2) == 0) sum *= 2;
    if ((code & 4) == 0) sum *= 5;
    value = factor * static_cast<double>(sum);
    channel = channel == scans.end ? scans.start : (channel + 1) % dev.ADCMUXChannels;
  }
  return volts;
}

// The deadline of a time-out in seconds (its magnitude), in whole milliseconds rounded half to
// even; none for an infinite one, or one too long for the clock.
std::optional<Clock::time_point> DeadlineAfter(double seconds) {
  constexpr double kLongestMs = 1e15;  // about 30,000 years
  double ms = 0;
  {
    NearestRoundingScope rounding;
    ms = std::nearbyint(std::fabs(seconds) * 1000);
  }
  if (!(ms < kLongestMs)) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Waits for the writer's next wake-up: true when words may have come, false once the deadline
// has passed. `ended`: the stream had ended when the caller last looked, so nothing more comes.
bool WaitRingData(TRingAcqData& ring, const std::optional<Clock::time_point>& deadline, bool ended) {
  if (ended) return false;
  if (!deadline) {
    ring.hSem.Acquire();
    return true;
  }
  return ring.hSem.TryAcquireUntil(*deadline);
}

// The read-back of ADC_ReadData on a running ring (after the checks of its arguments): fills
// `words` with whole scans and answers how many.
struct TakenScans {
  Status status = ERROR_SUCCESS;
  uint64_t scans = 0;
};

// Timeout 0: the whole scans waiting now, at most `wanted`.
TakenScans TakeWaiting(TRingAcqData& ring, uint64_t perScan, uint64_t wanted, std::vector<uint16_t>& words) {
  const uint64_t k = std::min(ring.FillCount() / perScan, wanted);
  if (k == 0) return {ERROR_TIMEOUT, 0};
  words.resize(k * perScan);
  ring.CopyOut(words.data(), static_cast<uint32_t>(words.size()));
  return {ERROR_SUCCESS, k};
}

// Timeout < 0: all wanted scans at once, or none before the deadline.
TakenScans TakeAll(TRingAcqData& ring, uint64_t perScan, uint64_t wanted, double timeout,
                   std::vector<uint16_t>& words) {
  const uint64_t all = perScan * wanted;
  // The ring never holds more than L - 1 words: such a request could only wait in vain.
  if (all >= ring.L) return {ERROR_TIMEOUT, 0};
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    const bool ended = ring.Ended();
    if (ring.FillCount() >= all) {
      words.resize(all);
      ring.CopyOut(words.data(), static_cast<uint32_t>(all));
      return {ERROR_SUCCESS, wanted};
    }
    if (!WaitRingData(ring, deadline, ended)) return {ERROR_TIMEOUT, 0};
  }
}

// Timeout > 0: scans as they come until the wanted ones are there or the deadline has passed;
// those taken stay delivered.
TakenScans Gather(TRingAcqData& ring, uint64_t perScan, uint64_t wanted, double timeout,
                  std::vector<uint16_t>& words) {
  const auto deadline = DeadlineAfter(timeout);
  uint64_t done = 0;
  for (;;) {
    const bool ended = ring.Ended();
    const uint64_t k = std::min(ring.FillCount() / perScan, wanted - done);
    if (k > 0) {
      const std::size_t at = words.size();
      words.resize(at + k * perScan);
      ring.CopyOut(words.data() + at, static_cast<uint32_t>(k * perScan));
      done += k;
      if (done >= wanted) break;
    }
    if (!WaitRingData(ring, deadline, ended)) break;
  }
  return {done > 0 ? ERROR_SUCCESS : ERROR_TIMEOUT, done};
}

}  // namespace
}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousRingStart(uint32_t DeviceIndex, uint32_t RingBufferSize,
                                                                       uint32_t BlockSize) {
  return Entry([&] {
    const Status status = OpenWithFeature(DeviceIndex, HasConverter);
    if (status != ERROR_SUCCESS) return status;
    const uint32_t size = RingBufferSize & ~(kPacket - 1);
    if (size < kMinRingBytes) return ERROR_INVALID_USER_BUFFER;
    // A pool buffer as large as the ring would overwrite all of it with every transfer and
    // leave the waiting words unchanged: the reader would never see data.
    if (BlockSize >= size / kPacket) return ERROR_INVALID_USER_BUFFER;
    // By default about an eighth of the ring, in whole packets. Worked out in 64 bits: the
    // rounding up of the largest rings passes 2^32, and a size that wrapped to 0 would have the
    // producer read nothing over and over. Either way the buffer is smaller than the ring.
    const uint64_t bufferBytes =
        BlockSize != 0 ? uint64_t{BlockSize} * kPacket
                       : (uint64_t{size} + kRingBytesPerPacket - 1) / kRingBytesPerPacket * kPacket;
    if (const Status busy = ContinuousBusy(DeviceIndex); busy != ERROR_SUCCESS) return busy;
    ContinuousSetup setup;
    setup.bytesPerBuf = static_cast<uint32_t>(bufferBytes);
    setup.baseBufCount = kRingPoolBuffers;
    setup.delivery.ring = std::make_shared<TRingAcqData>(size / 2);
    setup.delivery.CallbackContext = DeviceIndex;
    return StartContinuous(DeviceIndex, std::move(setup));
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_ReadData(uint32_t DeviceIndex, uint8_t* pConfigBlock,
                                                        uint32_t* pScansToRead, double* pData, double Timeout) {
  return Entry([&] {
    Status status = OpenWithFeature(DeviceIndex, HasConverter);
    if (status != ERROR_SUCCESS) return status;
    TDeviceData& dev = Slot(DeviceIndex);
    std::shared_ptr<TRingAcqData> ring;
    {
      std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
      if (dev.ADCContAcqWorker == nullptr || dev.ADCContBufWorker == nullptr || dev.pRingAcqData == nullptr)
        return ERROR_NOT_SUPPORTED;
      ring = dev.pRingAcqData;
      ring->EnterReader();
    }
    struct Leave {
      TRingAcqData& ring;
      ~Leave() { ring.LeaveReader(); }
    } leave{*ring};
    if (pScansToRead == nullptr) return ERROR_INTERNAL_ERROR;
    const uint32_t wanted = ReadCaller(pScansToRead);
    if (wanted == 0) return ERROR_SUCCESS;
    if (pConfigBlock == nullptr || pData == nullptr) return ERROR_INTERNAL_ERROR;
    RingScans scans;
    if ((status = DecodeRingScans(dev, pConfigBlock, scans)) != ERROR_SUCCESS) return status;
    if (std::isnan(Timeout)) return ERROR_INVALID_PARAMETER;

    std::vector<uint16_t> words;
    const uint64_t perScan = scans.WordsPerScan();
    const TakenScans taken = Timeout == 0 ? TakeWaiting(*ring, perScan, wanted, words)
                             : Timeout < 0 ? TakeAll(*ring, perScan, wanted, Timeout, words)
                                           : Gather(*ring, perScan, wanted, Timeout, words);
    WriteCaller(pScansToRead, static_cast<uint32_t>(taken.scans));
    if (taken.status != ERROR_SUCCESS) return taken.status;
    const std::vector<double> volts = ConvertRingData(dev, scans, words, taken.scans);
    WriteCallerBytes(pData, volts.data(), volts.size() * sizeof(double));
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_FullStartRing(uint32_t DeviceIndex, uint8_t* pConfigBlock,
                                                             uint32_t* pConfigSize, const char* CalFileName,
                                                             double* pHz, uint32_t RingBufferSize,
                                                             uint32_t BlockSize) {
  return Entry([&] {
    Status status = OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.ConfigBytes != 0; });
    if (status != ERROR_SUCCESS) return status;
    const uint32_t blockSize = Slot(DeviceIndex).ConfigBytes;
    if (ReadCaller(pConfigSize) < blockSize) {
      WriteCaller(pConfigSize, blockSize);
      return ERROR_INSUFFICIENT_BUFFER;
    }
    if (pConfigBlock == nullptr) return ERROR_INVALID_PARAMETER;
    ConfigBlock block(blockSize);
    if ((status = CopyIn(block.data(), pConfigBlock, block.size())) != ERROR_SUCCESS) return status;
    const bool counterPaced = (block[adc::kTriggerByte] & adc::kCounterStart) != 0;
    // The clock's rate is taken before anything is done: a start that could not run its clock
    // would stream nothing.
    double hz = 0;
    if (counterPaced) {
      if (pHz == nullptr) return ERROR_INVALID_PARAMETER;
      if ((status = CopyIn(&hz, pHz, sizeof hz)) != ERROR_SUCCESS) return status;
      // A rate of 0 stops the conversion clock while the board is configured.
      double stop = 0;
      if ((status = CTR_StartOutputFreq(DeviceIndex, 0, &stop)) != ERROR_SUCCESS) return status;
    }
    if ((status = WriteConfigBlock(DeviceIndex, block)) != ERROR_SUCCESS) return status;
    if ((status = CopyOut(pConfigSize, &blockSize, sizeof blockSize)) != ERROR_SUCCESS) return status;
    if (CalFileName != nullptr) {
      uint32_t slot = DeviceIndex;
      // A board without calibration memory converts uncalibrated.
      status = SetCal(slot, CalFileName);
      if (status != ERROR_SUCCESS && status != ERROR_NOT_SUPPORTED) return status;
    }
    if ((status = ADC_BulkContinuousRingStart(DeviceIndex, RingBufferSize, BlockSize)) != ERROR_SUCCESS)
      return status;
    if (counterPaced) {
      // A clock that does not run would leave the ring waiting for conversions that never come.
      if ((status = CTR_StartOutputFreq(DeviceIndex, 0, &hz)) == ERROR_SUCCESS)
        status = CopyOut(pHz, &hz, sizeof hz);
      if (status != ERROR_SUCCESS) {
        Status ioStatus = ERROR_SUCCESS;
        EndContinuous(DeviceIndex, ioStatus);
        return status;
      }
    }
    return ERROR_SUCCESS;
  });
}
