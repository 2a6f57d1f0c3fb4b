#include "core/transport.h"

#include <algorithm>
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

// A control request's buffer: for CyUSB the transfer header followed by the data stage, for
// WinUSB the data stage alone. The data stage starts as a copy of the caller's buffer, read in
// full also for a read.
struct ControlBuffer {
  std::vector<uint8_t> bytes;
  std::size_t dataOffset = 0;
  uint8_t* data() { return bytes.data() + dataOffset; }
};

Outcome PrepareControlBuffer(ControlBuffer& buffer, bool cyusb, uint8_t requestType, uint8_t request,
                             uint16_t value, uint16_t index, uint32_t size, const void* pData) {
  buffer.dataOffset = cyusb ? kSingleTransferSize : 0;
  buffer.bytes.assign(buffer.dataOffset + std::size_t{size}, 0);
  if (!platform::CopyFromCaller(buffer.data(), pData, size)) return Outcome::CallerFault;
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

// One control transfer on `handle`. For a read, `size` returns the bytes received and those
// bytes are copied back to the caller.
Outcome ControlTransfer(platform::Handle handle, bool cyusb, uint8_t requestType, uint8_t request,
                        uint16_t value, uint16_t index, uint32_t& size, ControlBuffer& buffer,
                        void* pDataOut) {
  const bool in = (requestType & 0x80) != 0;
  uint32_t received = 0;
  if (cyusb) {
    const uint32_t total = static_cast<uint32_t>(buffer.bytes.size());
    uint32_t returned = 0;
    if (!platform::DeviceIoControl(handle, IOCTL_ADAPT_SEND_EP0_CONTROL_TRANSFER, buffer.bytes.data(),
                                   total, buffer.bytes.data(), total, &returned))
      return Outcome::TransferFailed;
    const uint32_t n = std::min(returned, total);
    received = n > kSingleTransferSize ? n - kSingleTransferSize : 0;
  } else {
    const platform::WinUsbSetupPacket setup{requestType, request, value, index,
                                            static_cast<uint16_t>(size)};
    uint32_t transferred = 0;
    if (!WinUsbLoaded ||
        !WinUsbFunctions.ControlTransfer(handle, setup, buffer.data(), size, &transferred, nullptr))
      return Outcome::TransferFailed;
    received = std::min(transferred, size);
  }
  if (!in) return Outcome::Done;
  size = received;
  return platform::CopyToCaller(pDataOut, buffer.data(), received) ? Outcome::Done : Outcome::CallerFault;
}

enum class OnFailure { ReturnLastError, Translate };

// One control transfer: the size check, the caller's buffer, the handle, the transfer and the
// copy back. Sizes that do not fit the 16-bit length field are refused before anything is sent.
// `handle` null means the calling thread's handle of the slot.
Status RunControl(uint32_t slot, platform::Handle handle, bool cyusb, uint8_t requestType,
                  uint8_t request, uint16_t value, uint16_t index, uint32_t& size, void* pData,
                  OnFailure onFailure) {
  if (size > kMaxControlData) return ERROR_INVALID_PARAMETER;
  ControlBuffer buffer;
  if (PrepareControlBuffer(buffer, cyusb, requestType, request, value, index, size, pData) != Outcome::Done)
    return ERROR_NOACCESS;
  if (handle == nullptr) handle = GetThreadHandle(slot);
  switch (ControlTransfer(handle, cyusb, requestType, request, value, index, size, buffer, pData)) {
    case Outcome::Done:
      return ERROR_SUCCESS;
    case Outcome::CallerFault:
      return ERROR_NOACCESS;
    case Outcome::TransferFailed:
      break;
  }
  return onFailure == OnFailure::Translate ? TranslateTransferError(slot) : LastErrorOrGenFailure();
}

}  // namespace

Status ControlRead(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, uint32_t& size,
                   void* pData) {
  // A failed read through CyUSB leaves the slot bound and answers the driver's code.
  const bool cyusb = Slot(slot).bCyUSB;
  return RunControl(slot, nullptr, cyusb, kVendorIn, request, value, index, size, pData,
                    cyusb ? OnFailure::ReturnLastError : OnFailure::Translate);
}

Status ControlWrite(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, uint32_t size,
                    const void* pData) {
  return RunControl(slot, nullptr, Slot(slot).bCyUSB, kVendorOut, request, value, index, size,
                    const_cast<void*>(pData), OnFailure::Translate);
}

Status CyControlIn(uint32_t slot, uint8_t requestType, uint8_t request, uint16_t value,
                   uint16_t index, uint32_t& size, void* pData) {
  return RunControl(slot, nullptr, true, requestType | 0x80, request, value, index, size, pData,
                    OnFailure::ReturnLastError);
}

Status CyVendorWriteRaw(platform::Handle handle, uint8_t request, uint16_t value, uint16_t index,
                        uint32_t size, const void* pData) {
  if (!platform::IsValidHandle(handle)) {
    platform::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  return RunControl(0, handle, true, kVendorOut, request, value, index, size,
                    const_cast<void*>(pData), OnFailure::ReturnLastError);
}

Status VendorRead(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                  uint32_t& size, void* pData) {
  const Status status = ResolveAndOpenDevice(DeviceIndex);
  return status != ERROR_SUCCESS ? status : ControlRead(DeviceIndex, request, value, index, size, pData);
}

Status VendorWrite(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                   uint32_t size, const void* pData) {
  const Status status = ResolveAndOpenDevice(DeviceIndex);
  return status != ERROR_SUCCESS ? status : ControlWrite(DeviceIndex, request, value, index, size, pData);
}

Status VendorReadExact(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                       uint32_t size, void* pData) {
  uint32_t received = size;
  const Status status = VendorRead(DeviceIndex, request, value, index, received, pData);
  if (status != ERROR_SUCCESS) return status;
  return received < size ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
}

namespace {

Status BulkTransfer(uint32_t slot, bool in, uint32_t pipeId, void* pData, uint32_t size,
                    uint32_t& transferred) {
  transferred = 0;
  const uint8_t endpoint = static_cast<uint8_t>(pipeId);
  if (Slot(slot).bCyUSB) {
    uint8_t header[kSingleTransferSize] = {};
    header[13] = endpoint;
    const platform::Handle handle = GetThreadHandle(slot);
    uint32_t count = 0;
    if (!platform::DeviceIoControl(handle, IOCTL_ADAPT_SEND_NON_EP0_DIRECT, header, sizeof header,
                                   pData, size, &count))
      return TranslateTransferError(slot);
    transferred = std::min(count, size);
    return ERROR_SUCCESS;
  }
  // A WinUSB pipe call may fail without an error code of its own: it then reads as 31.
  platform::SetLastErrorValue(ERROR_GEN_FAILURE);
  const platform::Handle handle = GetThreadHandle(slot);
  uint32_t count = 0;
  const bool ok = WinUsbLoaded &&
                  (in ? WinUsbFunctions.ReadPipe(handle, endpoint, static_cast<uint8_t*>(pData), size, &count, nullptr)
                      : WinUsbFunctions.WritePipe(handle, endpoint, static_cast<uint8_t*>(pData), size, &count, nullptr));
  if (!ok) return TranslateTransferError(slot);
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
  status = BulkTransfer(DeviceIndex, in, pipeId, pData, size, count);
  WriteCaller(pCount, count);
  return status;
}

}  // namespace

Status BulkInNoOpen(uint32_t slot, uint32_t pipeId, void* pData, uint32_t size, uint32_t& transferred) {
  return BulkTransfer(slot, true, pipeId, pData, size, transferred);
}

Status BulkOutNoOpen(uint32_t slot, uint32_t pipeId, const void* pData, uint32_t size,
                     uint32_t& transferred) {
  return BulkTransfer(slot, false, pipeId, const_cast<void*>(pData), size, transferred);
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
