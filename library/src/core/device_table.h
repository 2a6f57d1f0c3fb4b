// The device table: 32 slots, one record per board the library has bound, and the routines that
// turn a device index into a slot, hand each thread its board handle and unbind vanished boards.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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

// A slot field that the application's calls and the library's workers read while a close, a
// rescan or an open may change it: atomic, and read and written like a plain value (a copy
// reads it once).
template <class T>
class SharedField {
 public:
  constexpr SharedField(T value = T{}) noexcept : value_(value) {}
  SharedField(const SharedField& other) noexcept : value_(other.load()) {}
  SharedField& operator=(const SharedField& other) noexcept {
    store(other.load());
    return *this;
  }
  SharedField& operator=(T value) noexcept {
    store(value);
    return *this;
  }
  operator T() const noexcept { return load(); }
  T load() const noexcept { return value_.load(); }
  void store(T value) noexcept { value_.store(value); }

 private:
  std::atomic<T> value_;
};

class SlotHandle;

// Released handles that a close waits for until each has closed.
class HandlesClosed : public std::enable_shared_from_this<HandlesClosed> {
 public:
  // Counts `handle` until it is destroyed (closed, or left open for good when abandoned).
  void Watch(SlotHandle& handle);
  void OneClosed();
  // True when every handle watched has closed by `until`.
  bool WaitUntilAllClosed(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mutex_;  // guards open_; taken alone
  std::condition_variable allClosed_;
  std::size_t open_ = 0;
};

// One operating-system handle of a slot, shared by the slot's handle table and the transfers
// under way on it. The table lets go of it when the slot is unbound; the handle is closed (a
// WinUSB interface freed, then the file under it closed) when its last user lets go, so that a
// transfer in another thread never runs on a handle value that was closed and reused.
//
// A transfer may take the handle just before the slot lets go of it and reach the driver just
// after the release cancelled what was pending: a read with no data coming would then wait for
// ever. So the release marks the handle released, which refuses every transfer not yet begun,
// and cancels again while one that had begun is still under way.
class SlotHandle {
 public:
  enum class Ownership {
    Owned,     // closed when its last user lets go
    Borrowed,  // closes nothing until Adopt: the handle is still its opener's to close
  };
  // `under`: for a WinUSB interface, the file it was made from, kept open until the interface
  // is freed.
  SlotHandle(platform::Handle handle, bool winUsbInterface, std::shared_ptr<SlotHandle> under = nullptr,
             Ownership ownership = Ownership::Owned);
  ~SlotHandle();
  SlotHandle(const SlotHandle&) = delete;
  SlotHandle& operator=(const SlotHandle&) = delete;

  platform::Handle Get() const { return handle_; }
  // The file handle whose CancelIo reaches the transfers through this handle.
  platform::Handle File() const { return under_ ? under_->Get() : handle_; }
  // Leaves the handle open for good: the library is unloading, where closing it is not wanted.
  void Abandon() {
    abandoned_ = true;
    if (under_) under_->Abandon();
  }
  // Takes a Borrowed handle (and the file under it) over: it is closed by its last user.
  void Adopt() noexcept {
    abandoned_ = false;
    if (under_) under_->Adopt();
  }

  // Around one transfer through the handle. BeginTransfer is false once the handle was released
  // (the transfer must not be made); otherwise the transfer counts as under way until
  // EndTransfer. Neither changes the thread's last-error value.
  bool BeginTransfer();
  void EndTransfer();
  // Refuses the transfers not yet begun, from now on.
  void MarkReleased();
  // Waits until no transfer through the handle is under way, at most until `until`; true when
  // none is. Never called by a thread with a transfer under way through the handle.
  bool WaitUntilIdle(std::chrono::steady_clock::time_point until);

 private:
  friend class HandlesClosed;
  platform::Handle handle_;
  bool winUsbInterface_;
  std::shared_ptr<SlotHandle> under_;
  std::atomic<bool> abandoned_{false};

  std::mutex transfersMutex_;  // guards released_ and underWay_; taken alone
  std::condition_variable idle_;
  bool released_ = false;
  uint32_t underWay_ = 0;
  std::shared_ptr<HandlesClosed> closed_;  // set once by the release that waits for the close
};

// One handle of a slot: a CyUSB file handle owned by one thread, or (ThreadID 0 on a WinUSB
// slot) the interface handle all threads share. `owner` keeps hDevice open.
struct THandleTableEntry {
  uint32_t ThreadID = 0;
  platform::Handle hDevice = nullptr;
  std::shared_ptr<SlotHandle> owner;
};

// The calling thread's handle of a slot for the length of one transfer (or one WinUSB call):
// the handle stays open while the lease is held, also when the slot is closed meanwhile.
class HandleLease {
 public:
  HandleLease() = default;
  // A handle that belongs to no slot (a board being loaded): transfers through it are made as
  // they come.
  static HandleLease Unslotted(platform::Handle handle, bool cyusb) {
    HandleLease lease;
    lease.handle_ = handle;
    lease.cyusb_ = cyusb;
    return lease;
  }
  // The handle to transfer through: invalid (CyUSB) or null (WinUSB) when there is none.
  platform::Handle Get() const { return handle_; }
  // The file handle whose CancelIo ends a transfer through Get(); null when there is none.
  platform::Handle CancelHandle() const { return owner_ ? owner_->File() : nullptr; }
  // The driver of the binding the handle belongs to.
  bool CyUSB() const { return cyusb_; }

  // Makes one transfer through Get(): `call` makes the system call and is true when it
  // succeeded. Once the slot has let go of the handle (closed, reloaded or its board found gone)
  // the call is not made: false with the last-error value 995 (ERROR_OPERATION_ABORTED), as for a
  // transfer the driver cancelled. A failure is translated only after this returns, so that a
  // removal it causes does not wait for the very transfer that failed.
  template <class Call>
  bool Transfer(Call&& call) const {
    if (!owner_) return call();
    if (!owner_->BeginTransfer()) {
      platform::SetLastErrorValue(ERROR_OPERATION_ABORTED);
      return false;
    }
    struct UnderWay {
      SlotHandle& handle;
      ~UnderWay() { handle.EndTransfer(); }
    } underWay{*owner_};
    return call();
  }

 private:
  friend HandleLease LeaseThreadHandle(uint32_t slot);
  platform::Handle handle_ = nullptr;
  bool cyusb_ = false;
  std::shared_ptr<SlotHandle> owner_;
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

// One slot of the device table. Everything is zero, false, empty or null at load.
//
// The application's calls and the library's own workers (the pulse-width monitor, the
// streaming and acquisition workers) use a slot at the same time, so what a close, a rescan or
// an open changes is either atomic or changed under a lock:
// - the binding (HandleTable, hWinUSBFile, bCyUSB, DevPath, BindingId and the flags) is
//   changed under hHandleTableMutex, in one step; the flags are also SharedFields, so that the
//   transfer path reads them without the lock;
// - the fields the open sets (PID, the capability fields, StreamingBlockSize) are SharedFields,
//   written under OpenLock, each once with its final value, before bOpen is set;
// - LastDIOData is changed only under DIOImageLock.
// The stream and acquisition state is plain memory: the application serialises the calls that
// open, feed, start, end or query one stream or acquisition of a slot.
//
// The slot owns the library threads started on it (the pulse-width monitor, the capture worker,
// the two workers of a continuous or ring acquisition, the analog-output writer). Each is stored,
// read and taken out only under its family's lock, and is stopped outside that lock by whoever
// took it out. A worker belongs to the binding it was started on (see WorkerPin): a close of the
// slot, its removal being forgotten, or a reload, stops every worker of an earlier binding (see
// StopStaleWorkers), so none is left running that no call can reach, and none reaches a board
// bound to the slot later.
//
// Locks of a slot, in the order they may be taken: one of CtrMonitorLock, ADCCaptureLock,
// DACWorkerLock and DIOStreamLock (never two), then OpenLock, then DIOImageLock, then
// hHandleTableMutex.
// hHandleTableMutex is never held during a transfer; DIOImageLock is held from a change of the
// image until its write returns, and no open is made under it. No worker takes a family lock.
struct TDeviceData {
  TDeviceData() = default;
  TDeviceData(const TDeviceData&) = delete;
  TDeviceData& operator=(const TDeviceData&) = delete;
  // The table is released when the application unloads the library (on Windows under the
  // loader's lock, where waiting for a thread to end can deadlock), never at the end of the
  // process: a worker still running then is left alone. The handles still bound stay open: the
  // unload has given back those of every slot without a running worker before (see
  // GiveSlotHandlesBack). Applications stop their monitors, streams and acquisitions before
  // unloading.
  ~TDeviceData();

  // ---- binding
  SharedField<bool> bOpen = false;           // descriptor read and capability fields set
  SharedField<bool> bDeviceWasHere = false;  // removed mark: the board vanished; every call answers 1617
  SharedField<bool> bGotHandle = false;      // bound to a board interface, handles open
  std::mutex hHandleTableMutex;
  std::vector<THandleTableEntry> HandleTable;
  uintptr_t ExpandFromOldHandle = 0;  // unused
  platform::Handle hWinUSBFile = nullptr;  // WinUSB slot: exclusive file under the interface
  std::shared_ptr<SlotHandle> WinUSBFileOwner;  // keeps hWinUSBFile open while an interface needs it
  SharedField<bool> bCyUSB = false;
  std::string DevPath;  // CyUSB binding: the path each thread opens its own handle on
  uint64_t BindingId = 0;  // identifies the current binding; 0 while the slot is not bound
  // Closes that have let go of a binding and wait for its handles to close, and their end: a
  // close that finds the slot unbound meanwhile waits for them too. Under hHandleTableMutex.
  uint32_t ReleasesUnderWay = 0;
  std::condition_variable ReleaseDone;

  // ---- capabilities (set by the product table when the slot opens)
  SharedField<uint32_t> DIOBytes = 0;
  SharedField<uint32_t> DIOConfigBits = 0;
  std::vector<uint8_t> LastDIOData;  // host image of the digital outputs, under DIOImageLock
  SharedField<uint32_t> Counters = 0;             // 8254 chips, three counters each
  SharedField<uint32_t> Tristates = 0;
  SharedField<bool> bGateSelectable = false;
  SharedField<double> RootClock = 0.0;            // counter input clock, Hz
  uint16_t LastEventCount = 0;                   // unused
  SharedField<uint32_t> PID = 0;
  uint16_t CtrDivisor = 0;                       // analog-output stream clock divisor
  SharedField<bool> bGetName = false;
  SharedField<uint32_t> ConfigBytes = 0;          // analog-input configuration block size (0, 20, 21)
  SharedField<uint32_t> ImmDACs = 0;
  SharedField<uint32_t> ImmADCs = 0;
  SharedField<bool> bDACBoardRange = false;
  SharedField<bool> bDACChannelCal = false;
  SharedField<bool> bDACStream = false;
  SharedField<bool> bDACDIOStream = false;

  // ---- analog-output stream
  // The stream's worker reads and changes the three state flags while the application's calls
  // do, and a failed transfer in either clears two of them: they are atomic. DACsUsed and
  // PendingDACData belong to the application's (serialised) stream calls.
  SharedField<int32_t> DACsUsed = 0;
  std::atomic<bool> bDACOpen{false};
  std::atomic<bool> bDACClosing{false};
  bool bDACAborting = false;  // never set
  std::atomic<bool> bDACStarted{false};
  std::mutex hDACDataMutex;          // guards DACData only; taken alone
  std::vector<std::string> DACData;  // queued sample blocks, oldest first
  std::string PendingDACData;        // bytes that do not yet fill a block
  // The standard stream's worker, owned by the slot: its last share stops it at once. A close,
  // forget or reload stops it while the application's stream calls may run, so the pointer is
  // read, stored and taken out only under DACWorkerLock, together with the stream's flags (taken
  // alone). The stream's close keeps it in the slot while it drains, so that such a stop still
  // finds it and waits for it.
  std::mutex DACWorkerLock;
  std::shared_ptr<TDACWorker> WorkerThread;

  // The pulse-width monitor, owned by the slot: replacing or resetting it stops its thread.
  // Changed and tested under CtrMonitorLock.
  std::unique_ptr<TCtrMonitorThread, TCtrMonitorThreadDeleter> CtrMonitorThread;

  // ---- analog input
  SharedField<bool> bADCBulk = false;
  SharedField<uint32_t> ADCChannels = 0;
  SharedField<uint32_t> ADCMUXChannels = 0;
  // The last single-shot capture worker, running or finished, and the producer, consumer and
  // ring of a continuous or ring acquisition (all three set, or none). Changed and tested under
  // ADCCaptureLock. A thread that waits on one of them outside the lock (a fast scan on its
  // capture, a reader of the ring) holds a share of it, so that a close or a new capture that
  // takes it out of the slot meanwhile frees nothing under the waiter; the last share stops and
  // joins what still runs.
  std::shared_ptr<TADCWorker> ADCWorker;
  std::shared_ptr<TADCContAcqWorker> ADCContAcqWorker;
  std::shared_ptr<TADCContBufWorker> ADCContBufWorker;
  std::shared_ptr<TRingAcqData> pRingAcqData;
  // Scans and calibration measurements under way: each arms the converter and reads pipe 0x86,
  // so while one runs, another, a capture and a continuous start answer 4. Under ADCCaptureLock.
  uint32_t ConverterClaims = 0;
  uint32_t ConverterClaimer = 0;  // the thread that holds the claims, while there are any
  SharedField<uint8_t> RangeShift = 0;
  std::vector<uint8_t> FastITConfig;
  std::vector<uint8_t> FastITBakConfig;
  std::vector<uint8_t> ZEL_FastConfig;
  std::vector<uint8_t> ZEL_FastBakConfig;

  // ---- digital stream and board extras
  SharedField<bool> bDIOStream = false;
  // The digital stream's flags, read and changed only under DIOStreamLock: the application's
  // stream calls and the board's immediate analog outputs, which play over the stream, use them
  // from any thread. Held across DIO_StreamOpen's open request, and by the analog output over
  // the stream for each of its uses of the stream (a one-shot output from its open to its close,
  // the open of the analog-output stream, one of its frames), so that the immediate outputs of
  // a board play one after another and no other open or close comes between; never across the
  // transfers of an application's own frame. Lock order: taken after the resolve and open of
  // the slot, with no other lock of the slot held; the transfers under it take hHandleTableMutex.
  std::mutex DIOStreamLock;
  bool bDIOOpen = false;
  bool bDIORead = false;
  SharedField<uint32_t> StreamingBlockSize = 0;
  SharedField<bool> bDIODebounce = false;
  SharedField<bool> bDIOSPI = false;
  SharedField<bool> bSetCustomClocks = false;
  SharedField<uint32_t> WDGBytes = 0;
  SharedField<bool> bClearFIFO = false;
  SharedField<int32_t> FlashSectors = 0;     // 64 KiB sectors
  SharedField<bool> bFirmware20 = false;     // firmware passed the firmware-2 test

  // ---- family locks and the open lock (see the lock order above)
  std::mutex OpenLock;          // one first open of the slot at a time
  std::mutex DIOImageLock;      // LastDIOData from its change until its write returns
  std::mutex CtrMonitorLock;    // start, stop and reading of the pulse-width monitor
  std::mutex ADCCaptureLock;    // busy test, arming, the analog-input workers and claims
};

// Made at the load, destroyed when the application unloads the library, never at the end of the
// process.
extern std::array<TDeviceData, kMaxDevices>& DeviceTable;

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

// The calling thread's handle of a slot for one transfer (CyUSB: its own file handle, opened on
// first use; WinUSB: the shared interface handle). Holds an invalid (CyUSB) or null (WinUSB)
// handle when none can be had, also on a slot that is no longer bound; the transfer then fails.
// A transfer that fails is translated with TranslateTransferError, which unbinds the slot only
// when the failed transfer ran on the slot's current binding.
HandleLease LeaseThreadHandle(uint32_t slot);

// The same handle, without keeping it open: for handing to the application (GetDeviceHandle).
// Transfers take a lease instead.
platform::Handle GetThreadHandle(uint32_t slot);

// Appends {calling thread, handle} to the slot's handle table (binding by a scan).
void AddThreadHandle(uint32_t slot, platform::Handle handle);

// Binds a board interface to a free slot (neither bound nor marked removed), in one step under
// the slot's lock; false, and nothing changed, when the slot is not free. CyUSB: `handle` is the
// scanning thread's file handle on `path`. WinUSB: `handle` is the interface made from the
// exclusive file `winUsbFile`, `path` is not kept. Once bound, the slot owns the handles and
// closes them; when this returns false or throws (no memory), they are still the caller's.
bool BindSlot(uint32_t slot, bool cyusb, platform::Handle handle, platform::Handle winUsbFile,
              const std::string& path);

// True when a bound CyUSB slot holds `path`.
bool CyUsbPathBound(const std::string& path);

// Sets bOpen after a successful open, unless the slot was unbound or bound anew since
// `binding` was read (BindingOf): then false, and the slot stays not open.
bool MarkOpen(uint32_t slot, uint64_t binding);
uint64_t BindingOf(uint32_t slot);

// ---- the library's own threads

// The binding a library thread serves: the slot and the binding the slot held when the thread
// was started (BindingOf; 0 when it held none). A thread pinned so makes its transfers on that
// slot only while the slot still holds that binding: after a close or reload they fail (1617)
// and reach neither the board bound to the slot since nor its slot state. A thread that serves
// no one slot (the consumer of an acquisition, which only calls the application) is not pinned.
struct WorkerPin {
  uint32_t slot = kMaxDevices;  // kMaxDevices: not pinned
  uint64_t binding = 0;
  static WorkerPin Of(uint32_t slot) { return {slot, BindingOf(slot)}; }
};

// Makes the per-thread words of the device table (the last lease, the pin), which the transfers
// and every library thread use: the load-time work does, before any of them runs. Throws
// std::system_error when one cannot be made.
void MakeThreadWords();

// The pin of the calling thread (not pinned unless RunLibraryThread pinned it).
WorkerPin CurrentPin();
void SetCurrentPin(const WorkerPin& pin);

// A library thread that ends gives back the handles GetThreadHandle opened for it on CyUSB
// slots: their entries go and the handles are closed, so that a worker per capture (or a
// callback that called the library) does not leave a handle behind each time until the slot is
// closed. Nothing on a WinUSB slot, whose one handle all threads share. The thread has no
// transfer under way.
void ReleaseThreadHandles();

// Has ReleaseThreadHandles run on the calling thread as it ends, whoever made it (an
// application's thread too), so that a thread that made transfers on a CyUSB board does not
// leave its handle open until the slot is closed. False, with the last-error value set, when the
// thread's end cannot be watched.
bool ReleaseThreadHandlesAtItsEnd();

// The body of every library thread: pinned to `pin` while `body` runs, then its handles given
// back.
template <class Body>
void RunLibraryThread(const WorkerPin& pin, Body&& body) {
  SetCurrentPin(pin);
  struct End {
    ~End() {
      ReleaseThreadHandles();
      SetCurrentPin({});
    }
  } end;
  body();
}

// Which of a slot's workers a stop takes out of it, and how it ends them.
enum class WorkerStop {
  // Those started on another binding than the one the slot holds now: the slot was closed,
  // reloaded, or its removal forgotten. An acquisition ends as its End would end it, with its
  // end call; an analog-output stream drops what it has not written.
  Stale,
  // All of them, without calling the application any more: the process is ending.
  Exit,
};

// True when `stop` takes the worker pinned to `pin` out of `slot`. Called under the worker's
// family lock, so that a worker stored for a binding made meanwhile is not taken. A worker
// started while the slot held no binding (a close came between its call's open and its start)
// serves none: every stop takes it, also one on the slot still unbound.
inline bool TakenBy(WorkerStop stop, const WorkerPin& pin, uint32_t slot) {
  return stop == WorkerStop::Exit || pin.binding == 0 || pin.binding != BindingOf(slot);
}

// Stops the workers of a slot that `stop` takes, each family's under its lock, joined outside
// it; returns once they have ended. An acquisition whose consumer is the calling thread (a close
// from its own callback) is left in the slot: its End still reaches it. Never called by a worker
// with a transfer under way, nor under any slot lock.
void StopWorkers(uint32_t slot, WorkerStop stop);

// From now on no acquisition calls the application: the process is ending, and the
// application's own objects may be going. Defined with the acquisitions.
void EndCallbacks();

// When the table goes: a capture of the slot that has finished lets its thread go without waiting
// for it and is freed. On Windows its thread let go of the module as it ended, so that it is past
// the module's code once the module unloads, where the loader's lock forbids waiting for a thread;
// the system keeps no handle of it. Defined with the capture.
void FreeFinishedCapture(TDeviceData& dev);

// The family parts of StopWorkers, each defined with its workers.
void StopPulseWidthMonitor(uint32_t slot, WorkerStop stop);
void StopAnalogOutputStream(uint32_t slot, WorkerStop stop);
void StopCapture(uint32_t slot, WorkerStop stop);
void StopAcquisition(uint32_t slot, WorkerStop stop);

// The status for a transfer that has just failed, from the thread's last-error value. A
// device-gone code unbinds the slot and marks it removed (1617), unless the transfer that failed
// ran on an earlier binding of the slot (it was closed, and maybe bound anew, meanwhile).
Status TranslateTransferError(uint32_t slot);

// Closes the slot's handles and unbinds it (the body of VORTAQ_CloseDevice after ResolveIndex),
// then stops the workers of the binding it closed (StopWorkers, WorkerStop::Stale). Transfers
// still under way on its handles are cancelled, also one that reaches the driver just after the
// first cancel, and later ones through the handles are refused; it returns once the handles are
// closed (within a bound: a transfer that ignores its cancels closes its handle when it returns)
// and the workers have ended, so that a scan right after finds the board free. Never called by a
// worker.
Status CloseDeviceSlot(uint32_t slot);

// The unload's close of a bound slot on which no library thread runs: the slot is unbound and its
// handles go, a WinUSB interface freed before the file under it, each closed at once (or by the
// last transfer still holding it). Unlike CloseDeviceSlot it cancels and waits for nothing, so
// that it can run under the loader's lock.
void GiveSlotHandlesBack(uint32_t slot);

// A slot that is not bound loses its removed mark (becomes empty); the workers its board left
// behind are stopped. Never called by a worker.
void ForgetRemovedSlot(uint32_t slot);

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
