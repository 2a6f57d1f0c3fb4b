#include "core/unload.h"

#include <mutex>

#include "adc.h"
#include "core/device_table.h"

namespace vortaq {

namespace {

// Whether a library thread may still run on the slot. Each worker field is looked at under its
// own lock, taken without waiting: a lock that someone holds counts as a thread at work.
bool LibraryThreadRuns(TDeviceData& dev) {
  auto under = [](std::mutex& mutex, auto running) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    return !lock.owns_lock() || running();
  };
  return under(dev.CtrMonitorLock, [&] { return dev.CtrMonitorThread != nullptr; }) ||
         under(dev.DACWorkerLock, [&] { return dev.WorkerThread != nullptr; }) ||
         under(dev.ADCCaptureLock, [&] {
           // A capture that has finished keeps its worker in the slot, with nothing left to read.
           return (dev.ADCWorker && dev.ADCWorker->Running()) || dev.ADCContAcqWorker != nullptr ||
                  dev.ADCContBufWorker != nullptr;
         });
}

}  // namespace

void GiveBoardsBackAtUnload() {
  for (uint32_t slot = 0; slot < kMaxDevices; ++slot)
    if (!LibraryThreadRuns(Slot(slot))) GiveSlotHandlesBack(slot);
}

}  // namespace vortaq
