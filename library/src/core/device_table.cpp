#include "core/device_table.h"

#include <algorithm>
#include <new>

#include "core/discovery.h"
#include "core/entry.h"
#include "core/transport.h"

namespace vortaq {

std::array<TDeviceData, kMaxDevices> DeviceTable;

namespace {

// The slot's handle-table lock. Waiting for it and releasing it leave the thread's last-error
// value as it was, so a failure can still be translated after the lock was used.
class HandleTableLock {
 public:
  explicit HandleTableLock(TDeviceData& dev) : mutex_(dev.hHandleTableMutex) {
    PreserveLastError keep;
    mutex_.lock();
  }
  ~HandleTableLock() {
    PreserveLastError keep;
    mutex_.unlock();
  }
  HandleTableLock(const HandleTableLock&) = delete;
  HandleTableLock& operator=(const HandleTableLock&) = delete;

 private:
  std::mutex& mutex_;
};

}  // namespace

Status ResolveIndex(uint32_t& DeviceIndex) {
  if (DeviceIndex == FirstDeviceIndex || DeviceIndex == OnlyDeviceIndex) {
    const bool firstWanted = DeviceIndex == FirstDeviceIndex;
    bool found = false;
    for (uint32_t slot = 0; slot < kMaxDevices; ++slot) {
      if (!DeviceTable[slot].bGotHandle) continue;
      if (found) return ERROR_DUP_NAME;  // the index keeps the first bound slot
      DeviceIndex = slot;
      found = true;
      if (firstWanted) return ERROR_SUCCESS;
    }
    return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }
  return DeviceIndex >= kMaxDevices ? ERROR_INVALID_INDEX : ERROR_SUCCESS;
}

Status ResolveAndOpenDevice(uint32_t& DeviceIndex) {
  const Status status = ResolveIndex(DeviceIndex);
  return status != ERROR_SUCCESS ? status : OpenDevice(DeviceIndex);
}

platform::Handle GetThreadHandle(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  HandleTableLock lock(dev);
  // A worker still running on a slot that was closed gets no new handle: one opened now
  // would outlive the binding and could survive into the next board's.
  if (!dev.bGotHandle) {
    platform::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return dev.bCyUSB ? platform::InvalidHandle() : nullptr;
  }
  if (dev.bCyUSB) {
    const uint32_t me = platform::CurrentThreadId();
    THandleTableEntry* mine = nullptr;
    for (THandleTableEntry& entry : dev.HandleTable) {
      if (entry.ThreadID == me) {
        mine = &entry;
        break;
      }
    }
    if (mine != nullptr && platform::IsValidHandle(mine->hDevice)) return mine->hDevice;
    // Only a successful open is kept, so a failed one is simply tried again next time.
    const platform::Handle opened = platform::OpenDevicePath(dev.DevPath, platform::ShareMode::ReadWrite);
    if (platform::IsValidHandle(opened)) {
      if (mine != nullptr)
        mine->hDevice = opened;
      else
        dev.HandleTable.push_back({me, opened});
    }
    return opened;
  }
  if (!dev.HandleTable.empty()) return dev.HandleTable.front().hDevice;
  platform::Handle iface = nullptr;
  if (WinUsbLoaded && WinUsbFunctions.Initialize(dev.hWinUSBFile, &iface)) {
    dev.HandleTable.push_back({0, iface});
    return iface;
  }
  return nullptr;
}

void AddThreadHandle(uint32_t slot, platform::Handle handle) {
  TDeviceData& dev = Slot(slot);
  HandleTableLock lock(dev);
  dev.HandleTable.push_back({platform::CurrentThreadId(), handle});
}

void ReleaseThreadHandle(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  platform::Handle released = nullptr;
  {
    HandleTableLock lock(dev);
    if (!dev.bGotHandle || !dev.bCyUSB) return;
    const uint32_t me = platform::CurrentThreadId();
    auto mine = std::find_if(dev.HandleTable.begin(), dev.HandleTable.end(),
                             [me](const THandleTableEntry& entry) { return entry.ThreadID == me; });
    if (mine == dev.HandleTable.end()) return;
    released = mine->hDevice;
    dev.HandleTable.erase(mine);
  }
  if (platform::IsValidHandle(released)) platform::CloseHandle(released);
}

Status TranslateTransferError(uint32_t slot) {
  const uint32_t error = platform::GetLastErrorValue();
  switch (error) {
    case ERROR_SUCCESS:
      return ERROR_GEN_FAILURE;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED: {
      CloseDeviceSlot(slot);
      TDeviceData& dev = Slot(slot);
      dev.bDeviceWasHere = true;
      dev.bOpen = false;
      dev.bDACOpen = false;
      dev.bDACClosing = false;
      return ERROR_DEVICE_REMOVED;
    }
    default:
      return error;
  }
}

Status CloseDeviceSlot(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  if (!dev.bGotHandle) {
    if (!dev.bDeviceWasHere) return ERROR_INVALID_HANDLE;
    dev.bDeviceWasHere = false;
    return ERROR_SUCCESS;
  }
  Status status = ERROR_SUCCESS;
  try {
    dev.bDeviceWasHere = false;
    {
      HandleTableLock lock(dev);
      for (const THandleTableEntry& entry : dev.HandleTable) {
        if (dev.bCyUSB) {
          if (platform::IsValidHandle(entry.hDevice)) platform::CloseHandle(entry.hDevice);
        } else if (WinUsbLoaded) {
          WinUsbFunctions.Free(entry.hDevice);
        }
      }
      dev.HandleTable.clear();
    }
    if (!dev.bCyUSB && platform::IsValidHandle(dev.hWinUSBFile)) platform::CloseHandle(dev.hWinUSBFile);
  } catch (...) {
    const uint32_t error = platform::GetLastErrorValue();
    status = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
  }
  // The slot is unbound even when some handles could not be closed.
  dev.bGotHandle = false;
  dev.hWinUSBFile = nullptr;
  return status;
}

namespace testing {
void ResetDeviceTable() {
  for (uint32_t slot = 0; slot < kMaxDevices; ++slot) {
    TDeviceData& dev = DeviceTable[slot];
    dev.CtrMonitorThread.reset();  // stops and joins a monitor a test left running
    dev.WorkerThread.reset();      // and an analog-output stream worker
    dev.ADCWorker.reset();         // and a capture
    CloseDeviceSlot(slot);
    dev.~TDeviceData();
    new (&dev) TDeviceData();
  }
}
}  // namespace testing

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_CloseDevice(uint32_t DeviceIndex) {
  return Entry([&] {
    const Status status = ResolveIndex(DeviceIndex);
    return status != ERROR_SUCCESS ? status : CloseDeviceSlot(DeviceIndex);
  });
}
