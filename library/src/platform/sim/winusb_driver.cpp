// The WinUSB API model: the eight entry points the library loads, over the simulated bus.
//
// Interface handles come from WinUsb_Initialize on a WinUSB board's file handle and stay
// usable while that file is open. Only synchronous calls exist here: an overlapped structure
// is refused with 87, and every call blocks until its transfer is done. A pipe transfer made
// through WinUsbPipeTransfer carries its platform::IoRequest to the board, where CancelRequest
// on the interface's file finds it. A control transfer
// carries at most 4096 bytes in its data stage, as with WinUSB itself; a longer one is refused
// with 87.
//
// The results and control buffers come from the library itself and are copied plainly; only a
// pipe transfer's data buffer, which an application hands down as it is, is checked the way
// the kernel probes it.
#include <cstring>

#include "platform/sim/errors.h"
#include "platform/sim/internal.h"

namespace vortaq::platform {

namespace {

using sim::Fail;
using sim::SimHandle;

constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint32_t kMaxControlData = 4096;

std::shared_ptr<SimHandle> FindInterface(Handle h) {
  std::shared_ptr<SimHandle> handle = sim::Bus::Get().impl().Find(h);
  return handle && handle->kind == SimHandle::Kind::WinUsbInterface ? handle : nullptr;
}

// Writes a result through a pointer the caller handed in: false (998) when there is none.
template <class T>
bool Deliver(T* to, const T& value) {
  if (to == nullptr) return Fail(sim::ERROR_NOACCESS);
  std::memcpy(to, &value, sizeof value);
  return true;
}

// The optional transferred count: left alone when null.
bool DeliverCount(uint32_t* transferred, uint32_t count) {
  return transferred == nullptr || Deliver(transferred, count);
}

// A control transfer whose data stage lives in the caller's buffer.
WinUsbBool Control(Handle interfaceHandle, const WinUsbSetupPacket& packet, uint8_t* buffer,
                   uint32_t bufferLength, uint32_t* lengthTransferred) {
  std::shared_ptr<SimHandle> handle = FindInterface(interfaceHandle);
  if (!handle) return Fail(sim::ERROR_INVALID_HANDLE);
  if (bufferLength < packet.Length || packet.Length > kMaxControlData) return Fail(sim::ERROR_INVALID_PARAMETER);
  sim::TransferRequest request;
  request.kind = sim::LogEntry::Kind::Control;
  request.setup = {packet.RequestType, packet.Request, packet.Value, packet.Index, packet.Length};
  request.wanted = packet.Length;
  if (!request.setup.In()) request.out = std::span<const uint8_t>(buffer, packet.Length);
  sim::TransferResult result = sim::RunTransfer(*handle, request);
  if (!result.ok) {
    DeliverCount(lengthTransferred, 0);
    return Fail(result.error);
  }
  if (!result.in.empty()) std::memcpy(buffer, result.in.data(), result.in.size());
  return DeliverCount(lengthTransferred, result.reported);
}

// `request`: the platform::IoRequest that names the transfer, if any.
WinUsbBool Pipe(Handle interfaceHandle, uint8_t pipeId, bool in, uint8_t* buffer, uint32_t bufferLength,
                uint32_t* lengthTransferred, void* overlapped, const IoRequest* request = nullptr) {
  std::shared_ptr<SimHandle> handle = FindInterface(interfaceHandle);
  if (!handle) return Fail(sim::ERROR_INVALID_HANDLE);
  if (overlapped != nullptr || ((pipeId & 0x80) != 0) != in) return Fail(sim::ERROR_INVALID_PARAMETER);
  uint32_t moved = 0;
  if (!sim::BulkThrough(*handle, false, pipeId, buffer, bufferLength, moved, {}, 0, request)) {
    DeliverCount(lengthTransferred, 0);
    return false;
  }
  return DeliverCount(lengthTransferred, moved);
}

// ---- the entry points -----------------------------------------------------------------

WinUsbBool VQ_WINAPI Initialize(Handle deviceHandle, Handle* interfaceHandle) {
  sim::Bus::Impl& bus = sim::Bus::Get().impl();
  std::shared_ptr<SimHandle> file = bus.Find(deviceHandle);
  if (!file || file->kind != SimHandle::Kind::File || file->board->Config().driver != sim::Driver::WinUSB)
    return Fail(sim::ERROR_INVALID_HANDLE);
  if (interfaceHandle == nullptr) return Fail(sim::ERROR_NOACCESS);
  {
    std::lock_guard<std::mutex> lock(file->board->Mutex());
    if (!file->board->impl().plugged) return Fail(file->board->impl().unplugError);
  }
  auto handle = std::make_shared<SimHandle>();
  handle->kind = SimHandle::Kind::WinUsbInterface;
  handle->board = file->board;
  handle->file = file;
  Handle made;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    // The file may have been closed since it was looked up.
    if (!bus.handles.contains(file->id)) return Fail(sim::ERROR_INVALID_HANDLE);
    made = bus.Register(std::move(handle));
  }
  return Deliver(interfaceHandle, made);
}

WinUsbBool VQ_WINAPI Free(Handle interfaceHandle) {
  sim::Bus::Impl& bus = sim::Bus::Get().impl();
  std::shared_ptr<SimHandle> handle;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    auto it = bus.handles.find(reinterpret_cast<std::uintptr_t>(interfaceHandle));
    if (it == bus.handles.end() || it->second->kind != SimHandle::Kind::WinUsbInterface)
      return Fail(sim::ERROR_INVALID_HANDLE);
    handle = std::move(it->second);
    bus.handles.erase(it);
  }
  sim::CloseSimHandle(*handle);
  return true;
}

WinUsbBool VQ_WINAPI ControlTransfer(Handle interfaceHandle, WinUsbSetupPacket setup, uint8_t* buffer,
                                     uint32_t bufferLength, uint32_t* lengthTransferred, void* overlapped) {
  if (overlapped != nullptr) return Fail(sim::ERROR_INVALID_PARAMETER);
  return Control(interfaceHandle, setup, buffer, bufferLength, lengthTransferred);
}

// Sent to the board as the standard GET_DESCRIPTOR request, so that its log and its faults see it.
WinUsbBool VQ_WINAPI GetDescriptor(Handle interfaceHandle, uint8_t descriptorType, uint8_t index,
                                   uint16_t languageId, uint8_t* buffer, uint32_t bufferLength,
                                   uint32_t* lengthTransferred) {
  const WinUsbSetupPacket packet{0x80, kGetDescriptor, static_cast<uint16_t>(descriptorType << 8 | index),
                                 languageId, static_cast<uint16_t>(std::min<uint32_t>(bufferLength, kMaxControlData))};
  return Control(interfaceHandle, packet, buffer, bufferLength, lengthTransferred);
}

WinUsbBool VQ_WINAPI QueryInterfaceSettings(Handle interfaceHandle, uint8_t alternateSetting,
                                            UsbInterfaceDescriptor* descriptor) {
  if (!FindInterface(interfaceHandle)) return Fail(sim::ERROR_INVALID_HANDLE);
  if (alternateSetting != 0) return Fail(sim::ERROR_NO_MORE_ITEMS);
  const UsbInterfaceDescriptor settings{9, 4, 0, 0, static_cast<uint8_t>(std::size(sim::kBulkPipes)),
                                        0xFF, 0, 0, 0};
  return Deliver(descriptor, settings);
}

WinUsbBool VQ_WINAPI QueryPipe(Handle interfaceHandle, uint8_t alternateSetting, uint8_t pipeIndex,
                               WinUsbPipeInformation* pipeInformation) {
  if (!FindInterface(interfaceHandle)) return Fail(sim::ERROR_INVALID_HANDLE);
  if (alternateSetting != 0 || pipeIndex >= std::size(sim::kBulkPipes)) return Fail(sim::ERROR_NO_MORE_ITEMS);
  const WinUsbPipeInformation pipe{UsbdPipeTypeBulk, sim::kBulkPipes[pipeIndex], 512, 0};
  return Deliver(pipeInformation, pipe);
}

WinUsbBool VQ_WINAPI WritePipe(Handle interfaceHandle, uint8_t pipeId, uint8_t* buffer, uint32_t bufferLength,
                               uint32_t* lengthTransferred, void* overlapped) {
  return Pipe(interfaceHandle, pipeId, false, buffer, bufferLength, lengthTransferred, overlapped);
}

WinUsbBool VQ_WINAPI ReadPipe(Handle interfaceHandle, uint8_t pipeId, uint8_t* buffer, uint32_t bufferLength,
                              uint32_t* lengthTransferred, void* overlapped) {
  return Pipe(interfaceHandle, pipeId, true, buffer, bufferLength, lengthTransferred, overlapped);
}

}  // namespace

bool LoadWinUsbApi(WinUsbApi& api) {
  if (!sim::Bus::Get().WinUsbAvailable()) return Fail(sim::ERROR_MOD_NOT_FOUND);
  api = {Initialize, Free, ControlTransfer, GetDescriptor, QueryInterfaceSettings, QueryPipe, WritePipe, ReadPipe};
  return true;
}

// The simulated calls run to their end anyway; the request only names the transfer on the board.
bool WinUsbPipeTransfer(Handle interfaceHandle, bool in, uint8_t pipeId, uint8_t* buffer, uint32_t length,
                        uint32_t* transferred, IoRequest& request) {
  return Pipe(interfaceHandle, pipeId, in, buffer, length, transferred, nullptr, &request) != 0;
}

}  // namespace vortaq::platform
