#include "core/device_table.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "core/discovery.h"
#include "core/entry.h"
#include "core/transport.h"

namespace vortaq {

namespace {

using Table = std::array<TDeviceData, kMaxDevices>;

// The table lives from the load to the unload. An application that unloads the library has no
// call under way, and the table goes with everything it holds. At the end of the process it is
// left as it is: the application's other threads may still be inside a call then, and the system
// takes back what the table holds.
struct TableStorage {
  alignas(Table) unsigned char bytes[sizeof(Table)];
  Table& table = *new (bytes) Table();
  ~TableStorage() {
    if (!platform::ModuleUnloading()) return;
    table.~Table();
    platform::ReleaseAtUnload();
  }
} g_tableStorage;

}  // namespace

std::array<TDeviceData, kMaxDevices>& DeviceTable = g_tableStorage.table;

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

// Every binding gets its own number, so a transfer can tell whether the slot it ran on has
// been closed (and maybe bound to another board) since.
std::atomic<uint64_t> g_lastBindingId{0};

// The slot and binding of the calling thread's last lease, read by TranslateTransferError
// after that transfer failed (like the last-error value, it belongs to the thread).
struct LastLease {
  uint32_t slot = kMaxDevices;
  uint64_t binding = 0;
};
const platform::ThreadWord& LastLeaseSlot() {  // the slot + 1; 0: none
  static const platform::ThreadWord word;
  return word;
}
const platform::ThreadWord& LastLeaseBinding() {
  static const platform::ThreadWord word;
  return word;
}
void SetLastLease(const LastLease& lease) {
  LastLeaseSlot().Set(lease.slot + 1ull);
  LastLeaseBinding().Set(lease.binding);
}
LastLease TakeLastLease() {
  const uint64_t slot = LastLeaseSlot().Get();
  const uint64_t binding = LastLeaseBinding().Get();
  LastLeaseSlot().Set(0);
  LastLeaseBinding().Set(0);
  return slot == 0 ? LastLease{} : LastLease{static_cast<uint32_t>(slot - 1), binding};
}

// The calling thread's pin: 0 when it is not pinned, else the slot + 1 in the top byte and the
// binding below (binding numbers stay far below 2^56).
const platform::ThreadWord& PinWord() {
  static const platform::ThreadWord word;
  return word;
}
constexpr int kPinSlotShift = 56;
constexpr uint64_t kPinBindingMask = (uint64_t{1} << kPinSlotShift) - 1;

// The binding the calling thread is pinned to on `slot`, if it is pinned to that slot.
std::optional<uint64_t> PinnedBinding(uint32_t slot) {
  const uint64_t word = PinWord().Get();
  if (word == 0 || (word >> kPinSlotShift) != uint64_t{slot} + 1) return std::nullopt;
  return word & kPinBindingMask;
}

}  // namespace

void MakeThreadWords() {
  (void)LastLeaseSlot();
  (void)LastLeaseBinding();
  (void)PinWord();
}

namespace {

// What a slot lets go of when it is unbound.
struct ReleasedHandles {
  std::vector<THandleTableEntry> entries;
  std::shared_ptr<SlotHandle> winUsbFile;
};

// Unbinds a bound slot (its lock held) and hands back its handles for Release.
ReleasedHandles TakeBinding(TDeviceData& dev) {
  ReleasedHandles released{std::move(dev.HandleTable), std::move(dev.WinUSBFileOwner)};
  dev.HandleTable.clear();
  dev.bGotHandle = false;
  dev.BindingId = 0;
  dev.hWinUSBFile = nullptr;
  return released;
}

// How long a release goes on cancelling a transfer that is still under way on a released
// handle, and how often. A transfer that took its handle just before the release may reach the
// driver a moment after a cancel; one the driver does not end on a cancel is left to end by
// itself after this bound, so that the release cannot hang on it.
constexpr auto kReleaseRecancel = std::chrono::milliseconds(5);
constexpr auto kReleaseBound = std::chrono::seconds(2);

// Whether a release returns only once the handles it let go of are closed. A close does, so
// that a scan right after it can open a WinUSB board's file again (it is opened exclusively);
// a removal does not: it runs inside the failed transfer, whose own lease keeps a handle open.
enum class AwaitClose { No, Yes };

// Cancels what is pending on the handles and lets go of them; each is closed now, or by the
// last transfer still using it. The handles are marked released first: a transfer not yet
// begun through one of them is refused, and one already begun is cancelled until it has
// returned, also when it reached the driver only after the first cancel. No lock is held here.
void Release(ReleasedHandles released, AwaitClose await) {
  PreserveLastError keep;
  std::shared_ptr<HandlesClosed> closed;
  if (await == AwaitClose::Yes) {
    closed = std::make_shared<HandlesClosed>();
    for (const THandleTableEntry& entry : released.entries)
      if (entry.owner) closed->Watch(*entry.owner);
    if (released.winUsbFile) closed->Watch(*released.winUsbFile);
  }
  for (const THandleTableEntry& entry : released.entries)
    if (entry.owner) entry.owner->MarkReleased();
  if (released.winUsbFile) platform::CancelIo(released.winUsbFile->Get());
  for (const THandleTableEntry& entry : released.entries)
    if (entry.owner && entry.owner->File() == entry.owner->Get()) platform::CancelIo(entry.owner->Get());
  const auto giveUp = std::chrono::steady_clock::now() + kReleaseBound;
  for (const THandleTableEntry& entry : released.entries) {
    if (!entry.owner) continue;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (entry.owner->WaitUntilIdle(std::min(now + kReleaseRecancel, giveUp)) || now >= giveUp) break;
      platform::CancelIo(entry.owner->File());
    }
  }
  if (!closed) return;
  // A transfer that has just returned still holds its lease for a moment; its handle closes as
  // that goes.
  released = {};
  closed->WaitUntilAllClosed(giveUp);
}

std::shared_ptr<SlotHandle> OwnerFor(const TDeviceData& dev, platform::Handle handle) {
  if (dev.bCyUSB) return std::make_shared<SlotHandle>(handle, false);
  return std::make_shared<SlotHandle>(handle, true, dev.WinUSBFileOwner);
}

void AppendHandle(TDeviceData& dev, platform::Handle handle) {
  dev.HandleTable.push_back({platform::CurrentThreadId(), handle, OwnerFor(dev, handle)});
}

}  // namespace

SlotHandle::SlotHandle(platform::Handle handle, bool winUsbInterface, std::shared_ptr<SlotHandle> under,
                       Ownership ownership)
    : handle_(handle), winUsbInterface_(winUsbInterface), under_(std::move(under)),
      abandoned_(ownership == Ownership::Borrowed) {}

SlotHandle::~SlotHandle() {
  if (!abandoned_ && platform::IsValidHandle(handle_)) {
    PreserveLastError keep;
    if (!winUsbInterface_)
      platform::CloseHandle(handle_);
    else if (WinUsbLoaded)
      WinUsbFunctions.Free(handle_);
  }
  // The file under an interface goes when `under_` does, after the interface was freed.
  if (closed_) closed_->OneClosed();
}

void HandlesClosed::Watch(SlotHandle& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++open_;
  handle.closed_ = shared_from_this();
}

void HandlesClosed::OneClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --open_;
  allClosed_.notify_all();
}

bool HandlesClosed::WaitUntilAllClosed(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  return allClosed_.wait_until(lock, until, [this] { return open_ == 0; });
}

bool SlotHandle::BeginTransfer() {
  PreserveLastError keep;
  std::lock_guard<std::mutex> lock(transfersMutex_);
  if (released_) return false;
  ++underWay_;
  return true;
}

void SlotHandle::EndTransfer() {
  PreserveLastError keep;
  {
    std::lock_guard<std::mutex> lock(transfersMutex_);
    --underWay_;
  }
  idle_.notify_all();
}

void SlotHandle::MarkReleased() {
  std::lock_guard<std::mutex> lock(transfersMutex_);
  released_ = true;
}

bool SlotHandle::WaitUntilIdle(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(transfersMutex_);
  return idle_.wait_until(lock, until, [this] { return underWay_ == 0; });
}

namespace {
// Leaves a worker that may still run alone for good: neither stopped nor freed.
template <class T>
void Abandon(std::shared_ptr<T>& worker) {
  if (worker) (void)new std::shared_ptr<T>(std::move(worker));
}
}  // namespace

TDeviceData::~TDeviceData() {
  (void)CtrMonitorThread.release();
  Abandon(WorkerThread);
  FreeFinishedCapture(*this);
  Abandon(ADCWorker);
  Abandon(ADCContAcqWorker);
  Abandon(ADCContBufWorker);
  Abandon(pRingAcqData);
  for (THandleTableEntry& entry : HandleTable)
    if (entry.owner) entry.owner->Abandon();
  if (WinUSBFileOwner) WinUSBFileOwner->Abandon();
}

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

HandleLease LeaseThreadHandle(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  HandleLease lease;
  HandleTableLock lock(dev);
  lease.cyusb_ = dev.bCyUSB;
  lease.handle_ = dev.bCyUSB ? platform::InvalidHandle() : nullptr;
  const std::optional<uint64_t> pinned = PinnedBinding(slot);
  SetLastLease({slot, pinned.value_or(dev.BindingId)});
  // A worker still running on a slot that was closed gets no new handle: one opened now
  // would outlive the binding and could survive into the next board's. Nor does a worker of
  // an earlier binding get the handle of the board bound since.
  if (!dev.bGotHandle || (pinned && *pinned != dev.BindingId)) {
    platform::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return lease;
  }
  const THandleTableEntry* entry = nullptr;
  if (dev.bCyUSB) {
    const uint32_t me = platform::CurrentThreadId();
    THandleTableEntry* mine = nullptr;
    for (THandleTableEntry& e : dev.HandleTable) {
      if (e.ThreadID == me) {
        mine = &e;
        break;
      }
    }
    if (mine == nullptr || !platform::IsValidHandle(mine->hDevice)) {
      // The handle is the thread's own: it goes when the thread ends, whoever made the thread,
      // instead of staying open until the slot is closed.
      if (!ReleaseThreadHandlesAtItsEnd()) return lease;
      // Only a successful open is kept, so a failed one is simply tried again next time.
      const platform::Handle opened = platform::OpenDevicePath(dev.DevPath, platform::ShareMode::ReadWrite);
      if (!platform::IsValidHandle(opened)) return lease;
      if (mine != nullptr) {
        mine->hDevice = opened;
        mine->owner = OwnerFor(dev, opened);
      } else {
        AppendHandle(dev, opened);
        mine = &dev.HandleTable.back();
      }
    }
    entry = mine;
  } else if (!dev.HandleTable.empty()) {
    entry = &dev.HandleTable.front();
  } else {
    platform::Handle iface = nullptr;
    if (!WinUsbLoaded || !WinUsbFunctions.Initialize(dev.hWinUSBFile, &iface)) return lease;
    dev.HandleTable.push_back({0, iface, OwnerFor(dev, iface)});
    entry = &dev.HandleTable.front();
  }
  lease.handle_ = entry->hDevice;
  lease.owner_ = entry->owner;
  return lease;
}

platform::Handle GetThreadHandle(uint32_t slot) { return LeaseThreadHandle(slot).Get(); }

void AddThreadHandle(uint32_t slot, platform::Handle handle) {
  TDeviceData& dev = Slot(slot);
  HandleTableLock lock(dev);
  AppendHandle(dev, handle);
}

bool BindSlot(uint32_t slot, bool cyusb, platform::Handle handle, platform::Handle winUsbFile,
              const std::string& path) {
  TDeviceData& dev = Slot(slot);
  // Everything that allocates is made before the slot is looked at, and closes nothing until
  // the slot has taken it: whether this throws or finds the slot taken, the handles are left to
  // the caller, to be closed once.
  using Ownership = SlotHandle::Ownership;
  std::shared_ptr<SlotHandle> file =
      cyusb ? nullptr : std::make_shared<SlotHandle>(winUsbFile, false, nullptr, Ownership::Borrowed);
  auto owner = std::make_shared<SlotHandle>(handle, !cyusb, file, Ownership::Borrowed);
  std::vector<THandleTableEntry> table;
  table.push_back({platform::CurrentThreadId(), handle, owner});
  std::string devPath = cyusb ? path : std::string();

  HandleTableLock lock(dev);
  if (dev.bGotHandle || dev.bDeviceWasHere) return false;
  owner->Adopt();
  dev.bCyUSB = cyusb;
  dev.hWinUSBFile = cyusb ? nullptr : winUsbFile;
  dev.WinUSBFileOwner = std::move(file);
  if (cyusb) dev.DevPath.swap(devPath);
  dev.HandleTable.swap(table);
  dev.bOpen = false;
  dev.bDACOpen = false;
  dev.bDACClosing = false;
  // The firmware-2 pass belongs to the board, not the slot: a board bound here now is asked again.
  dev.bFirmware20 = false;
  dev.BindingId = ++g_lastBindingId;
  dev.bGotHandle = true;
  return true;
}

bool CyUsbPathBound(const std::string& path) {
  for (TDeviceData& dev : DeviceTable) {
    HandleTableLock lock(dev);
    if (dev.bGotHandle && dev.bCyUSB && dev.DevPath == path) return true;
  }
  return false;
}

uint64_t BindingOf(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  HandleTableLock lock(dev);
  return dev.BindingId;
}

bool MarkOpen(uint32_t slot, uint64_t binding) {
  TDeviceData& dev = Slot(slot);
  HandleTableLock lock(dev);
  if (binding == 0 || dev.BindingId != binding) return false;
  dev.bOpen = true;
  return true;
}

WorkerPin CurrentPin() {
  const uint64_t word = PinWord().Get();
  if (word == 0) return {};
  return {static_cast<uint32_t>((word >> kPinSlotShift) - 1), word & kPinBindingMask};
}

void SetCurrentPin(const WorkerPin& pin) {
  PinWord().Set(pin.slot >= kMaxDevices ? 0 : (uint64_t{pin.slot} + 1) << kPinSlotShift | (pin.binding & kPinBindingMask));
}

namespace {
// The calling thread's entries leave the CyUSB slots' tables. With `cyusbSlotsOnly` no other
// slot's lock is taken: at a thread's end on Windows this runs under the system's loader lock,
// and a WinUSB slot's lock is held while its interface is made.
void ReleaseHandlesOfThisThread(bool cyusbSlotsOnly) {
  const uint32_t me = platform::CurrentThreadId();
  for (TDeviceData& dev : DeviceTable) {
    if (cyusbSlotsOnly && (!dev.bGotHandle || !dev.bCyUSB)) continue;
    THandleTableEntry released;
    {
      HandleTableLock lock(dev);
      if (!dev.bGotHandle || !dev.bCyUSB) continue;
      auto mine = std::find_if(dev.HandleTable.begin(), dev.HandleTable.end(),
                               [me](const THandleTableEntry& entry) { return entry.ThreadID == me; });
      if (mine == dev.HandleTable.end()) continue;
      released = std::move(*mine);
      dev.HandleTable.erase(mine);
    }
    // The handle is closed as its owner goes, here or by a transfer still holding it.
  }
}
}  // namespace

void ReleaseThreadHandles() { ReleaseHandlesOfThisThread(false); }

namespace {
void ReleaseHandlesOfEndingThread() {
  try {
    ReleaseHandlesOfThisThread(true);
  } catch (...) {
    // A lock that failed: the handles stay until their slot is closed.
  }
}
}  // namespace

bool ReleaseThreadHandlesAtItsEnd() { return platform::RunAtThreadEnd(ReleaseHandlesOfEndingThread); }

Status TranslateTransferError(uint32_t slot) {
  const uint32_t error = platform::GetLastErrorValue();
  const LastLease last = TakeLastLease();
  switch (error) {
    case ERROR_SUCCESS:
      return ERROR_GEN_FAILURE;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
      break;
    default:
      return error;
  }
  // Only the binding the failed transfer ran on is unbound: a slot closed meanwhile, and a
  // board bound to it since, are left as they are.
  TDeviceData& dev = Slot(slot);
  ReleasedHandles released;
  {
    HandleTableLock lock(dev);
    if (last.slot == slot && (last.binding == 0 || last.binding != dev.BindingId))
      return ERROR_DEVICE_REMOVED;
    if (dev.bGotHandle) released = TakeBinding(dev);
    dev.bDeviceWasHere = true;
    dev.bOpen = false;
    dev.bDACOpen = false;
    dev.bDACClosing = false;
  }
  Release(std::move(released), AwaitClose::No);
  return ERROR_DEVICE_REMOVED;
}

namespace {
Status UnbindAndRelease(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  ReleasedHandles released;
  {
    PreserveLastError keep;
    std::unique_lock<std::mutex> lock(dev.hHandleTableMutex);
    if (!dev.bGotHandle) {
      Status status = ERROR_INVALID_HANDLE;
      if (dev.bDeviceWasHere) {
        dev.bDeviceWasHere = false;
        status = ERROR_SUCCESS;
      }
      // Another close let go of the binding and is still closing its handles: this one, too,
      // returns once they are closed, so that a scan after it finds the board free (a reload's
      // close of a slot that the application closes at the same time).
      dev.ReleaseDone.wait(lock, [&] { return dev.ReleasesUnderWay == 0; });
      return status;
    }
    // Unbound in one step under the lock: a worker asking for a handle now gets none.
    dev.bDeviceWasHere = false;
    released = TakeBinding(dev);
    ++dev.ReleasesUnderWay;
  }
  Status status = ERROR_SUCCESS;
  try {
    Release(std::move(released), AwaitClose::Yes);
  } catch (...) {
    const uint32_t error = platform::GetLastErrorValue();
    status = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
  }
  {
    HandleTableLock lock(dev);
    --dev.ReleasesUnderWay;
  }
  dev.ReleaseDone.notify_all();
  return status;
}
}  // namespace

Status CloseDeviceSlot(uint32_t slot) {
  // The handles go first: every transfer of the slot's workers is then refused at once, so that
  // no worker holds the stop up waiting on a board.
  const Status status = UnbindAndRelease(slot);
  StopWorkers(slot, WorkerStop::Stale);
  return status;
}

void GiveSlotHandlesBack(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  ReleasedHandles released;
  HandleTableLock lock(dev);
  if (dev.bGotHandle) released = TakeBinding(dev);
}  // the lock is let go first, then the handles

void ForgetRemovedSlot(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  {
    HandleTableLock lock(dev);
    if (dev.bGotHandle) return;
    dev.bDeviceWasHere = false;
  }
  StopWorkers(slot, WorkerStop::Stale);
}

void StopWorkers(uint32_t slot, WorkerStop stop) {
  StopPulseWidthMonitor(slot, stop);
  StopAnalogOutputStream(slot, stop);
  StopCapture(slot, stop);
  StopAcquisition(slot, stop);
}

namespace testing {
void ResetDeviceTable() {
  for (uint32_t slot = 0; slot < kMaxDevices; ++slot) {
    TDeviceData& dev = DeviceTable[slot];
    // Whatever a test left running is stopped and joined.
    StopWorkers(slot, WorkerStop::Exit);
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
