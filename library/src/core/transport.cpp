#include "core/transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/device_table.h"
#include "core/discovery.h"
#include "core/entry.h"

namespace vortaq {

bool WinUsbLoaded = false;
platform::WinUsbApi WinUsbFunctions{};

void LoadWinUSB() {
  WinUsbLoaded = false;
  platform::WinUsbApi api{};
  if (platform::LoadWinUsbApi(api)) {
    WinUsbFunctions = api;
    WinUsbLoaded = true;
  }
}

Status LastErrorOrGenFailure() {
  const uint32_t error = platform::GetLastErrorValue();
  return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

namespace {

constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
constexpr uint32_t kControlTimeout = 42;

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

enum class Outcome { Done, TransferFailed, CallerFault };

// Copies between a transfer's buffer and its `pData`: guarded for an application's memory.
bool CopyFromData(void* dst, const void* pData, std::size_t size, Memory memory) {
  if (memory != Memory::Library) return platform::CopyFromCaller(dst, pData, size);
  if (size != 0) std::memcpy(dst, pData, size);
  return true;
}
bool CopyToData(void* pData, const void* src, std::size_t size, Memory memory) {
  if (memory != Memory::Library) return platform::CopyToCaller(pData, src, size);
  if (size != 0) std::memcpy(pData, src, size);
  return true;
}

// A control request's buffer: for CyUSB the transfer header followed by the data stage, for
// WinUSB the data stage alone. The data stage starts as a copy of the caller's buffer, read in
// full also for a read: a buffer that cannot be read fails before anything is sent.
struct ControlBuffer {
  std::vector<uint8_t> bytes;
  std::size_t dataOffset = 0;
  uint8_t* data() { return bytes.data() + dataOffset; }
};

Outcome PrepareControlBuffer(ControlBuffer& buffer, bool cyusb, uint8_t requestType, uint8_t request,
                             uint16_t value, uint16_t index, uint32_t size, const void* pData, Memory memory) {
  buffer.dataOffset = cyusb ? kSingleTransferSize : 0;
  buffer.bytes.assign(buffer.dataOffset + std::size_t{size}, 0);
  // A buffer that only receives is not read: only what arrives is copied back.
  const bool in = (requestType & 0x80) != 0;
  if ((memory == Memory::Caller || !in) && !CopyFromData(buffer.data(), pData, size, memory))
    return Outcome::CallerFault;
  if (cyusb) {
    uint8_t* h = buffer.bytes.data();
    h[0] = requestType;
    h[1] = request;
    PutLE16(h + 2, value);
    PutLE16(h + 4, index);
    PutLE16(h + 6, static_cast<uint16_t>(size));
    PutLE32(h + 8, kControlTimeout);
    PutLE32(h + 30, kSingleTransferSize);  // BufferOffset
    PutLE32(h + 34, size);                 // BufferLength, the same as wLength
  }
  return Outcome::Done;
}

// One control transfer through the lease's handle. For a read, `size` returns the bytes
// received and those bytes are copied back to `pDataOut`.
Outcome ControlTransfer(const HandleLease& lease, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, uint32_t& size, ControlBuffer& buffer, void* pDataOut, Memory memory) {
  const bool in = (requestType & 0x80) != 0;
  uint32_t received = 0;
  if (lease.CyUSB()) {
    const uint32_t total = static_cast<uint32_t>(buffer.bytes.size());
    uint32_t returned = 0;
    if (!lease.Transfer([&] {
          return platform::DeviceIoControl(lease.Get(), IOCTL_ADAPT_SEND_EP0_CONTROL_TRANSFER, buffer.bytes.data(),
                                           total, buffer.bytes.data(), total, &returned);
        }))
      return Outcome::TransferFailed;
    const uint32_t n = std::min(returned, total);
    received = n > kSingleTransferSize ? n - kSingleTransferSize : 0;
  } else {
    const platform::WinUsbSetupPacket setup{requestType, request, value, index,
                                            static_cast<uint16_t>(size)};
    uint32_t transferred = 0;
    if (!WinUsbLoaded || !lease.Transfer([&] {
          return WinUsbFunctions.ControlTransfer(lease.Get(), setup, buffer.data(), size, &transferred, nullptr) != 0;
        }))
      return Outcome::TransferFailed;
    received = std::min(transferred, size);
  }
  if (!in) return Outcome::Done;
  size = received;
  return CopyToData(pDataOut, buffer.data(), received, memory) ? Outcome::Done : Outcome::CallerFault;
}

// One control transfer through the lease's handle: the size checks, the data, the transfer and
// the copy back. Sizes the driver cannot carry are refused before anything is sent. A failed
// transfer answers the last-error value (31 when none); `failed` tells the caller to translate it.
Status RunControl(const HandleLease& lease, uint8_t requestType, uint8_t request, uint16_t value,
                  uint16_t index, uint32_t& size, void* pData, Memory memory, bool& failed) {
  failed = false;
  const bool cyusb = lease.CyUSB();
  if (size > (cyusb ? kMaxControlData : kMaxWinUsbControlData)) return ERROR_INVALID_PARAMETER;
  ControlBuffer buffer;
  if (PrepareControlBuffer(buffer, cyusb, requestType, request, value, index, size, pData, memory) != Outcome::Done)
    return ERROR_NOACCESS;
  switch (ControlTransfer(lease, requestType, request, value, index, size, buffer, pData, memory)) {
    case Outcome::Done:
      return ERROR_SUCCESS;
    case Outcome::CallerFault:
      return ERROR_NOACCESS;
    case Outcome::TransferFailed:
      break;
  }
  failed = true;
  return LastErrorOrGenFailure();
}

enum class OnFailure { ReturnLastError, Translate };

// A control transfer on a slot, through the calling thread's handle, held for the transfer.
// `cyusbOnly` refuses a WinUSB slot (its handle is no CyUSB file).
Status SlotControl(uint32_t slot, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                   uint32_t& size, void* pData, Memory memory, OnFailure onCyUsbFailure) {
  const HandleLease lease = LeaseThreadHandle(slot);
  bool failed = false;
  const Status status = RunControl(lease, requestType, request, value, index, size, pData, memory, failed);
  // A failed read through CyUSB leaves the slot bound and answers the driver's code; every other
  // failure is translated.
  if (!failed || (lease.CyUSB() && onCyUsbFailure == OnFailure::ReturnLastError)) return status;
  return TranslateTransferError(slot);
}

}  // namespace

Status ControlRead(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, uint32_t& size,
                   void* pData, Memory memory) {
  return SlotControl(slot, kVendorIn, request, value, index, size, pData, memory, OnFailure::ReturnLastError);
}

Status ControlWrite(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, uint32_t size,
                    const void* pData, Memory memory) {
  return SlotControl(slot, kVendorOut, request, value, index, size, const_cast<void*>(pData), memory,
                     OnFailure::Translate);
}

Status CyControlIn(uint32_t slot, uint8_t requestType, uint8_t request, uint16_t value,
                   uint16_t index, uint32_t& size, void* pData, Memory memory) {
  const HandleLease lease = LeaseThreadHandle(slot);
  // A slot bound to a WinUSB board since the caller looked has no CyUSB handle to send it on.
  if (!lease.CyUSB()) {
    platform::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  bool failed = false;
  return RunControl(lease, requestType | 0x80, request, value, index, size, pData, memory, failed);
}

Status CyVendorWriteRaw(platform::Handle handle, uint8_t request, uint16_t value, uint16_t index,
                        uint32_t size, const void* pData, Memory memory) {
  if (!platform::IsValidHandle(handle)) {
    platform::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  bool failed = false;
  return RunControl(HandleLease::Unslotted(handle, true), kVendorOut, request, value, index, size,
                    const_cast<void*>(pData), memory, failed);
}

Status VendorRead(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                  uint32_t& size, void* pData, Memory memory) {
  const Status status = ResolveAndOpenDevice(DeviceIndex);
  return status != ERROR_SUCCESS ? status : ControlRead(DeviceIndex, request, value, index, size, pData, memory);
}

Status VendorWrite(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                   uint32_t size, const void* pData, Memory memory) {
  const Status status = ResolveAndOpenDevice(DeviceIndex);
  return status != ERROR_SUCCESS ? status : ControlWrite(DeviceIndex, request, value, index, size, pData, memory);
}

Status VendorReadExact(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                       uint32_t size, void* pData, Memory memory) {
  uint32_t received = size;
  if (memory == Memory::Library) {
    const Status status = VendorRead(DeviceIndex, request, value, index, received, pData, memory);
    if (status != ERROR_SUCCESS) return status;
    return received < size ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
  }
  // An application's buffer receives the reply only once all of it has come: a short one leaves
  // it as it was.
  std::vector<uint8_t> reply(size);
  if (memory == Memory::Caller) {
    if (const Status status = CopyIn(reply.data(), pData, size); status != ERROR_SUCCESS) return status;
  }
  const Status status = VendorReadExact(DeviceIndex, request, value, index, size, reply.data(), Memory::Library);
  return status != ERROR_SUCCESS ? status : CopyOut(pData, reply.data(), size);
}

// ---- the cancellable transfers of a worker

void TransferCanceller::CancelAndWait() {
  PreserveLastError keep;
  std::unique_lock<std::mutex> lock(mutex_);
  cancelled_ = true;
  // A transfer registers its request before it reaches the driver, so a cancel can come just too
  // early for it: it is cancelled again until it has returned. Its lease keeps the handle open,
  // and its request stays the transfer's, while it is registered; the lock keeps a cancel from
  // naming the request once the transfer has left.
  constexpr auto kRecancel = std::chrono::milliseconds(5);
  while (pending_ != nullptr) {
    platform::CancelRequest(pending_, *request_);
    idle_.wait_for(lock, kRecancel);
  }
}

void TransferCanceller::Rearm() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = false;
}

bool TransferCanceller::Cancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool TransferCanceller::Enter(platform::Handle cancelHandle, platform::IoRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  pending_ = cancelHandle;
  request_ = &request;
  return true;
}

void TransferCanceller::Leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = nullptr;
    request_ = nullptr;
  }
  idle_.notify_all();
}

namespace {

// Keeps a transfer registered with its canceller while it runs.
class CancellableScope {
 public:
  CancellableScope(TransferCanceller* canceller, platform::Handle cancelHandle, platform::IoRequest& request)
      : canceller_(canceller), entered_(canceller == nullptr || canceller->Enter(cancelHandle, request)) {}
  ~CancellableScope() {
    if (canceller_ != nullptr && entered_) canceller_->Leave();
  }
  CancellableScope(const CancellableScope&) = delete;
  CancellableScope& operator=(const CancellableScope&) = delete;
  bool Entered() const { return entered_; }

 private:
  TransferCanceller* canceller_;
  bool entered_;
};

Status BulkTransfer(uint32_t slot, bool in, uint32_t pipeId, void* pData, uint32_t size,
                    uint32_t& transferred, TransferCanceller* canceller) {
  transferred = 0;
  const uint8_t endpoint = static_cast<uint8_t>(pipeId);
  const HandleLease lease = LeaseThreadHandle(slot);
  // Declared before the scope, so that it outlives the transfer's registration.
  platform::IoRequest request;
  const CancellableScope scope(canceller, lease.CancelHandle(), request);
  if (!scope.Entered()) {
    platform::SetLastErrorValue(ERROR_OPERATION_ABORTED);
    return ERROR_OPERATION_ABORTED;
  }
  uint32_t count = 0;
  if (lease.CyUSB()) {
    uint8_t header[kSingleTransferSize] = {};
    header[13] = endpoint;
    if (!lease.Transfer([&] {
          return platform::DeviceIoControl(lease.Get(), IOCTL_ADAPT_SEND_NON_EP0_DIRECT, header, sizeof header,
                                           pData, size, &count, &request);
        }))
      return TranslateTransferError(slot);
  } else {
    // A WinUSB pipe call may fail without an error code of its own: it then reads as 31.
    platform::SetLastErrorValue(ERROR_GEN_FAILURE);
    auto* data = static_cast<uint8_t*>(pData);
    const bool ok = WinUsbLoaded && lease.Transfer([&] {
      return platform::WinUsbPipeTransfer(lease.Get(), in, endpoint, data, size, &count, request);
    });
    if (!ok) return TranslateTransferError(slot);
  }
  transferred = std::min(count, size);
  return ERROR_SUCCESS;
}

// QEX_GenericBulkIn / QEX_GenericBulkOut: the count pointer is required, so a null one is
// refused before anything moves.
Status GenericBulk(uint32_t DeviceIndex, bool in, uint32_t pipeId, void* pData, uint32_t size,
                   uint32_t* pCount) {
  Status status = ResolveAndOpenDevice(DeviceIndex);
  if (status != ERROR_SUCCESS) return status;
  if (pCount == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t count = 0;
  status = BulkTransfer(DeviceIndex, in, pipeId, pData, size, count, nullptr);
  WriteCaller(pCount, count);
  return status;
}

}  // namespace

Status BulkInNoOpen(uint32_t slot, uint32_t pipeId, void* pData, uint32_t size, uint32_t& transferred,
                    TransferCanceller* canceller) {
  return BulkTransfer(slot, true, pipeId, pData, size, transferred, canceller);
}

Status BulkOutNoOpen(uint32_t slot, uint32_t pipeId, const void* pData, uint32_t size,
                     uint32_t& transferred, TransferCanceller* canceller) {
  return BulkTransfer(slot, false, pipeId, const_cast<void*>(pData), size, transferred, canceller);
}

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GenericVendorRead(uint32_t DeviceIndex, uint8_t Request,
                                                             uint16_t Value, uint16_t Index,
                                                             uint32_t* pDataSize, void* pData) {
  return Entry([&] {
    Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    uint32_t size = 0;
    if ((status = CopyIn(&size, pDataSize, sizeof size)) != ERROR_SUCCESS) return status;
    if ((status = ControlRead(DeviceIndex, Request, Value, Index, size, pData)) != ERROR_SUCCESS) return status;
    return CopyOut(pDataSize, &size, sizeof size);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request,
                                                              uint16_t Value, uint16_t Index,
                                                              uint32_t DataSize, void* pData) {
  return Entry([&] { return VendorWrite(DeviceIndex, Request, Value, Index, DataSize, pData); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL QEX_GenericBulkIn(uint32_t DeviceIndex, uint32_t PipeID,
                                                             void* pData, uint32_t DataSize,
                                                             uint32_t* pBytesRead) {
  return Entry([&] { return GenericBulk(DeviceIndex, true, PipeID, pData, DataSize, pBytesRead); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL QEX_GenericBulkOut(uint32_t DeviceIndex, uint32_t PipeID,
                                                              void* pData, uint32_t DataSize,
                                                              uint32_t* pBytesWritten) {
  return Entry([&] { return GenericBulk(DeviceIndex, false, PipeID, pData, DataSize, pBytesWritten); });
}
