// The device table: 32 slots, one record per board the library has bound, and the routines that
// turn a device index into a slot, hand each thread its board handle and unbind vanished boards.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/status.h"
#include "platform/platform.h"

namespace vortaq {

inline constexpr uint32_t kMaxDevices = 32;
inline constexpr uint32_t FirstDeviceIndex = VORTAQ_FIRST_DEVICE_INDEX;
inline constexpr uint32_t OnlyDeviceIndex = VORTAQ_ONLY_DEVICE_INDEX;

// One handle of a slot: a CyUSB file handle owned by one thread, or (ThreadID 0 on a WinUSB
// slot) the interface handle all threads share.
struct THandleTableEntry {
  uint32_t ThreadID = 0;
  platform::Handle hDevice = nullptr;
};

// Workers and rings of the streaming families; each family defines its own.
class TDACWorker;
class TCtrMonitorThread;
class TADCWorker;
class TADCContAcqWorker;
class TADCContBufWorker;
struct TRingAcqData;

// Stops a pulse-width monitor (its thread is joined) and frees it; defined with the monitor.
struct TCtrMonitorThreadDeleter {
  void operator()(TCtrMonitorThread* monitor) const;
};

// Stops an analog-output stream worker at once, dropping what it has not written (its thread is
// joined), and frees it; defined with the worker.
struct TDACWorkerDeleter {
  void operator()(TDACWorker* worker) const;
};

// Stops a single-shot capture worker (its pending read is cancelled and its thread joined) and
// frees it; defined with the worker.
struct TADCWorkerDeleter {
  void operator()(TADCWorker* worker) const;
};

// One slot of the device table. Everything is zero, false, empty or null at load.
//
// Locks of a slot, in the order they may be taken: a family lock first (DIOImageLock,
// CtrMonitorLock or ADCCaptureLock, never two of them at once), then hHandleTableMutex, which
// is held only for the handle table and never during a transfer. The flags, capability fields
// and stream state are plain memory: the application serialises the calls that bind, close,
// open or feed one stream of a slot.
struct TDeviceData {
  TDeviceData() = default;
  TDeviceData(const TDeviceData&) = delete;
  TDeviceData& operator=(const TDeviceData&) = delete;
  // The table is released when the library unloads, possibly under the loader's lock, where
  // waiting for a thread to end can deadlock: a monitor still running then is left alone.
  // Applications stop their monitors, streams and acquisitions before unloading.
  ~TDeviceData() {
    (void)CtrMonitorThread.release();
    (void)WorkerThread.release();
    (void)ADCWorker.release();
  }

  // ---- binding
  bool bOpen = false;           // descriptor read and capability fields set
  bool bDeviceWasHere = false;  // removed mark: the board vanished; every call answers 1617
  bool bGotHandle = false;      // bound to a board interface, handles open
  std::mutex hHandleTableMutex;
  std::vector<THandleTableEntry> HandleTable;
  uintptr_t ExpandFromOldHandle = 0;  // unused
  platform::Handle hWinUSBFile = nullptr;  // WinUSB slot: exclusive file under the interface
  bool bCyUSB = false;
  std::string DevPath;  // CyUSB binding: the path each thread opens its own handle on

  // ---- capabilities (set by the product table when the slot opens)
  uint32_t DIOBytes = 0;
  uint32_t DIOConfigBits = 0;
  std::vector<uint8_t> LastDIOData;  // host image of the digital outputs, under DIOImageLock
  uint32_t Counters = 0;             // 8254 chips, three counters each
  uint32_t Tristates = 0;
  bool bGateSelectable = false;
  double RootClock = 0.0;            // counter input clock, Hz
  uint16_t LastEventCount = 0;       // unused
  uint32_t PID = 0;
  uint16_t CtrDivisor = 0;           // analog-output stream clock divisor
  bool bGetName = false;
  uint32_t ConfigBytes = 0;          // analog-input configuration block size (0, 20, 21)
  uint32_t ImmDACs = 0;
  uint32_t ImmADCs = 0;
  bool bDACBoardRange = false;
  bool bDACChannelCal = false;
  bool bDACStream = false;
  bool bDACDIOStream = false;

  // ---- analog-output stream
  // The stream's worker reads and changes the three state flags while the application's calls
  // do, and a failed transfer in either clears two of them: they are atomic. DACsUsed,
  // PendingDACData and WorkerThread belong to the application's (serialised) stream calls.
  int32_t DACsUsed = 0;
  std::atomic<bool> bDACOpen{false};
  std::atomic<bool> bDACClosing{false};
  bool bDACAborting = false;  // never set
  std::atomic<bool> bDACStarted{false};
  std::mutex hDACDataMutex;          // guards DACData only; taken alone
  std::vector<std::string> DACData;  // queued sample blocks, oldest first
  std::string PendingDACData;        // bytes that do not yet fill a block
  // The standard stream's worker, owned by the slot: replacing or resetting it stops it at once.
  std::unique_ptr<TDACWorker, TDACWorkerDeleter> WorkerThread;

  // The pulse-width monitor, owned by the slot: replacing or resetting it stops its thread.
  std::unique_ptr<TCtrMonitorThread, TCtrMonitorThreadDeleter> CtrMonitorThread;

  // ---- analog input
  bool bADCBulk = false;
  uint32_t ADCChannels = 0;
  uint32_t ADCMUXChannels = 0;
  // The last single-shot capture worker, running or finished, owned by the slot: replacing or
  // resetting it stops its thread. Changed and tested under ADCCaptureLock.
  std::unique_ptr<TADCWorker, TADCWorkerDeleter> ADCWorker;
  TADCContAcqWorker* ADCContAcqWorker = nullptr;
  TADCContBufWorker* ADCContBufWorker = nullptr;
  TRingAcqData* pRingAcqData = nullptr;
  uint8_t RangeShift = 0;
  std::vector<uint8_t> FastITConfig;
  std::vector<uint8_t> FastITBakConfig;
  std::vector<uint8_t> ZEL_FastConfig;
  std::vector<uint8_t> ZEL_FastBakConfig;

  // ---- digital stream and board extras
  bool bDIOStream = false;
  bool bDIOOpen = false;
  bool bDIORead = false;
  uint32_t StreamingBlockSize = 0;
  bool bDIODebounce = false;
  bool bDIOSPI = false;
  bool bSetCustomClocks = false;
  uint32_t WDGBytes = 0;
  bool bClearFIFO = false;
  int32_t FlashSectors = 0;     // 64 KiB sectors
  bool bFirmware20 = false;     // firmware passed the firmware-2 test

  // ---- family locks (see the lock order above)
  std::mutex DIOImageLock;      // LastDIOData from its change until its write returns
  std::mutex CtrMonitorLock;    // start, stop and reading of the pulse-width monitor
  std::mutex ADCCaptureLock;    // busy test, arming and replacement of ADCWorker
};

extern std::array<TDeviceData, kMaxDevices> DeviceTable;

inline TDeviceData& Slot(uint32_t slot) { return DeviceTable[slot]; }

// Checks a device index and replaces a special value by the slot it selects: 0, 2, 52 or 1413.
Status ResolveIndex(uint32_t& DeviceIndex);

// ResolveIndex, then OpenDevice of the slot. The first step of nearly every export.
Status ResolveAndOpenDevice(uint32_t& DeviceIndex);

// ResolveAndOpenDevice, then the capability test of an export: 1349 when `has` says the board
// lacks the feature.
template <class Has>
Status OpenWithFeature(uint32_t& DeviceIndex, Has has) {
  const Status status = ResolveAndOpenDevice(DeviceIndex);
  if (status != ERROR_SUCCESS) return status;
  return has(Slot(DeviceIndex)) ? ERROR_SUCCESS : ERROR_BAD_TOKEN_TYPE;
}

// The handle through which the calling thread transfers on a slot (CyUSB: its own file handle,
// opened on first use; WinUSB: the shared interface handle). An invalid or null handle when
// none can be had, including on a slot that is no longer bound; the transfer then fails.
platform::Handle GetThreadHandle(uint32_t slot);

// Appends {calling thread, handle} to the slot's handle table (binding by a scan).
void AddThreadHandle(uint32_t slot, platform::Handle handle);

// A library thread that is about to end gives back the handle GetThreadHandle opened for it on
// a CyUSB slot: its entry goes and the handle is closed, so that a worker per capture does not
// leave a handle behind each time until the slot is closed. Nothing on a WinUSB slot, whose
// one handle all threads share. The thread has no transfer under way on the handle.
void ReleaseThreadHandle(uint32_t slot);

// The status for a transfer that has just failed, from the thread's last-error value. A
// device-gone code unbinds the slot and marks it removed (1617).
Status TranslateTransferError(uint32_t slot);

// Closes the slot's handles and unbinds it (the body of VORTAQ_CloseDevice after ResolveIndex).
Status CloseDeviceSlot(uint32_t slot);

// Keeps the thread's last-error value across a lock or other bookkeeping.
class PreserveLastError {
 public:
  PreserveLastError() : saved_(platform::GetLastErrorValue()) {}
  ~PreserveLastError() { platform::SetLastErrorValue(saved_); }
  PreserveLastError(const PreserveLastError&) = delete;
  PreserveLastError& operator=(const PreserveLastError&) = delete;

 private:
  uint32_t saved_;
};

namespace testing {
// Closes every bound slot and returns the table to its state at load (tests only).
void ResetDeviceTable();
}  // namespace testing

}  // namespace vortaq
