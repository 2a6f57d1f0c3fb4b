// The pulse-width monitor: a worker per device that reads all counters over and over and
// records, for every counter, the last count that stood still between two successive reads. A
// counter that has stopped (at the end of a gated pulse) thus leaves its final count, which the
// application takes with CTR_GetPulseWidthMeasurement.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "core/device_table.h"
#include "core/discovery.h"
#include "core/entry.h"
#include "core/library_thread.h"
#include "counters.h"

namespace vortaq {

// The worker and its record. Owned by the device slot (TDeviceData::CtrMonitorThread):
// destroying it stops the thread and waits for it.
//
// Locks: the device's CtrMonitorLock first (Start, Stop and Get hold it while they use the
// monitor), then hListMutex. The worker takes hListMutex alone, only to compare and publish,
// never during a transfer, and never the device's lock, so a Stop may wait for the worker's
// end while it holds the device's lock.
class TCtrMonitorThread {
 public:
  TCtrMonitorThread(const WorkerPin& pin, std::size_t counts)
      : DI(pin.slot), pin_(pin), MeasuredPulseWidth(counts, 0) {}

  ~TCtrMonitorThread() {
    {
      std::lock_guard<std::mutex> lock(wakeMutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The worker's transfers are control requests that the driver completes or times out; it
    // finishes the one under way and leaves.
    thread_.Join();
  }

  TCtrMonitorThread(const TCtrMonitorThread&) = delete;
  TCtrMonitorThread& operator=(const TCtrMonitorThread&) = delete;

  void Start(const ThreadStartPermit& permit) { thread_.Start(permit, pin_, [this] { Run(); }); }
  const WorkerPin& Pin() const { return pin_; }

  // Hands the recorded count of one counter (element 3 x block + counter) to the caller and
  // clears it, in one hold of the lock: 0, or 1104 when nothing was recorded. When the caller's
  // variable cannot be written the count stays for the next reading (998).
  Status TakeReading(std::size_t element, uint16_t* pReading) {
    std::lock_guard<std::mutex> lock(hListMutex);
    if (element >= MeasuredPulseWidth.size()) return ERROR_INVALID_ADDRESS;
    const uint16_t reading = MeasuredPulseWidth[element];
    if (const Status status = CopyOut(pReading, &reading, sizeof reading); status != ERROR_SUCCESS)
      return status;
    MeasuredPulseWidth[element] = 0;
    return reading != 0 ? ERROR_SUCCESS : ERROR_NO_DATA_DETECTED;
  }

 private:
  // While reads fail (an unplugged board answers at once) the worker waits this long between
  // attempts instead of spinning.
  static constexpr std::chrono::milliseconds kRetryPause{10};

  bool Stopping() {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    return stopping_;
  }

  void PauseAfterFailure() {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wake_.wait_for(lock, kRetryPause, [this] { return stopping_; });
  }

  // Only two complete reads in a row are compared: a failed or short read is neither
  // published nor compared, and the next comparison waits for two fresh reads.
  void Run() {
    std::vector<uint16_t> previous(MeasuredPulseWidth.size());
    std::vector<uint16_t> latest(MeasuredPulseWidth.size());
    bool havePrevious = false;
    while (!Stopping()) {
      if (Entry([&] { return ReadAllCounts(DI, latest); }) != ERROR_SUCCESS) {
        havePrevious = false;
        PauseAfterFailure();
        continue;
      }
      if (havePrevious) Publish(previous, latest);
      previous.swap(latest);
      havePrevious = true;
    }
  }

  // A count that stood still between the two reads is recorded; the others keep their value.
  void Publish(const std::vector<uint16_t>& previous, const std::vector<uint16_t>& latest) {
    std::lock_guard<std::mutex> lock(hListMutex);
    for (std::size_t i = 0; i < latest.size(); ++i)
      if (latest[i] == previous[i]) MeasuredPulseWidth[i] = latest[i];
  }

  const uint32_t DI;  // the resolved slot the monitor serves
  const WorkerPin pin_;
  std::mutex hListMutex;
  std::vector<uint16_t> MeasuredPulseWidth;  // 3 x Counters; 0 = nothing recorded

  std::mutex wakeMutex_;  // guards stopping_; taken alone
  std::condition_variable wake_;
  bool stopping_ = false;
  LibraryThread thread_;
};

void TCtrMonitorThreadDeleter::operator()(TCtrMonitorThread* monitor) const { delete monitor; }

void StopPulseWidthMonitor(uint32_t slot, WorkerStop stop) {
  TDeviceData& dev = Slot(slot);
  // Stopped and joined under the lock, as CTR_StopMeasuringPulseWidth does: another stop that
  // comes meanwhile, the exit hook's among them, waits for this one to end.
  std::lock_guard<std::mutex> lock(dev.CtrMonitorLock);
  if (dev.CtrMonitorThread && TakenBy(stop, dev.CtrMonitorThread->Pin(), slot)) dev.CtrMonitorThread.reset();
}

namespace {
bool HasCounters(const TDeviceData& dev) { return dev.Counters != 0; }
}  // namespace

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_StartMeasuringPulseWidth(uint32_t DeviceIndex) {
  return Entry([&] {
    const Status status = OpenWithFeature(DeviceIndex, HasCounters);
    if (status != ERROR_SUCCESS) return status;
    TDeviceData& dev = Slot(DeviceIndex);
    const ThreadStartPermit permit;
    if (!permit.Granted()) return ERROR_OPERATION_ABORTED;
    std::lock_guard<std::mutex> lock(dev.CtrMonitorLock);
    dev.CtrMonitorThread.reset();  // a running monitor stops first; its record goes with it
    try {
      dev.CtrMonitorThread.reset(
          new TCtrMonitorThread(WorkerPin::Of(DeviceIndex), kCountersPerBlock * dev.Counters));
      dev.CtrMonitorThread->Start(permit);
    } catch (...) {
      dev.CtrMonitorThread.reset();
      return ERROR_INTERNAL_ERROR;
    }
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_StopMeasuringPulseWidth(uint32_t DeviceIndex) {
  return Entry([&] {
    Status status = ResolveIndex(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    TDeviceData& dev = Slot(DeviceIndex);
    std::lock_guard<std::mutex> lock(dev.CtrMonitorLock);
    // A monitor stops also when its board has gone or its slot was closed: nothing else could
    // end it then.
    if (dev.CtrMonitorThread) {
      dev.CtrMonitorThread.reset();
      return ERROR_SUCCESS;
    }
    if ((status = OpenDevice(DeviceIndex)) != ERROR_SUCCESS) return status;
    return dev.Counters == 0 ? ERROR_BAD_TOKEN_TYPE : ERROR_FILE_NOT_FOUND;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_GetPulseWidthMeasurement(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                                        uint32_t CounterIndex, uint16_t* pReading) {
  return Entry([&] {
    Status status = OpenWithFeature(DeviceIndex, HasCounters);
    if (status != ERROR_SUCCESS) return status;
    TDeviceData& dev = Slot(DeviceIndex);
    CounterAddress address;
    if ((status = NormalizeCounterIndex(dev.Counters, BlockIndex, CounterIndex, address)) != ERROR_SUCCESS)
      return status;
    std::lock_guard<std::mutex> lock(dev.CtrMonitorLock);
    if (!dev.CtrMonitorThread) return ERROR_FILE_NOT_FOUND;
    const uint16_t nothing = 0;
    if ((status = CopyOut(pReading, &nothing, sizeof nothing)) != ERROR_SUCCESS) return status;
    return dev.CtrMonitorThread->TakeReading(address.Flat(), pReading);
  });
}
