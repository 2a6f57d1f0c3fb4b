// The stand-in WinUSB.dll: the eight WinUSB entry points over the simulated boards (see
// standin.h). The board model's own WinUSB driver (winusb_driver.cpp) does the work on
// simulated handles; this file maps the library's file handles to boards and carries each
// transfer as I/O of that file, so that the system's cancellation reaches it.
//
// Locks: `registryMutex` first, then an Interface's mutex, then a Request's; the simulated bus
// takes its own locks after these. None is held while a transfer runs or is waited for.
#include "standin/standin.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/sim/internal.h"
#include "standin/standin_internal.h"

namespace vortaq::sim::standin {

namespace {

using platform::Handle;

// WinUSB carries at most this many bytes in the data stage of a control transfer.
constexpr uint32_t kMaxControlData = 4096;

// The board model's WinUSB entry points, on simulated handles.
const platform::WinUsbApi& Model() {
  static const platform::WinUsbApi api = [] {
    platform::WinUsbApi model{};
    platform::LoadWinUsbApi(model);
    return model;
  }();
  return api;
}

std::atomic<bool> throwFromNextInitialize{false};

// ---- the library's files ---------------------------------------------------------------

// The last part of the name of the file a handle is open on; empty when it is no file handle.
std::string FileNameOf(HANDLE file) {
  union {
    FILE_NAME_INFO info;
    char bytes[sizeof(FILE_NAME_INFO) + 2 * MAX_PATH * sizeof(WCHAR)];
  } buffer;
  if (!::GetFileInformationByHandleEx(file, FileNameInfo, &buffer, sizeof buffer)) return {};
  std::string name;
  // The prefix's FIFOs are named after device paths, which are ASCII.
  for (DWORD i = 0; i < buffer.info.FileNameLength / sizeof(WCHAR); ++i)
    name.push_back(static_cast<char>(buffer.info.FileName[i]));
  return name.substr(name.find_last_of('\\') + 1);
}

// ---- transfers -------------------------------------------------------------------------

// One transfer on the model, given a simulated interface handle of its own; false with the
// last-error value set on failure, `count` the bytes moved.
using Operation = std::function<bool(Handle simInterface, uint32_t& count)>;

// A transfer in flight: the model's work on a thread, and a one-byte read of the library's
// file kept pending meanwhile. When that read ends before the work does (CancelIoEx, the file
// closed), the work is aborted.
class Request {
 public:
  Request(HANDLE file, Handle simInterface, OVERLAPPED* caller)
      : file_(file), simInterface_(simInterface), sim_(Bus::Get().impl().Find(simInterface)), caller_(caller) {}
  ~Request() { Join(); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // False, with the last-error value set, when the file takes no I/O (closed, not a file).
  bool Start(Operation operation) {
    sentinel_.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const bool pending = sentinel_.hEvent != nullptr &&
                         (::ReadFile(file_, &sentinelByte_, 1, nullptr, &sentinel_) || ::GetLastError() == ERROR_IO_PENDING);
    if (!pending || !::RegisterWaitForSingleObject(&wait_, sentinel_.hEvent, SentinelEnded, this, INFINITE,
                                                   WT_EXECUTEONLYONCE)) {
      const DWORD error = ::GetLastError();
      if (pending) {
        ::CancelIoEx(file_, &sentinel_);
        DWORD ignored = 0;
        ::GetOverlappedResult(file_, &sentinel_, &ignored, TRUE);
      }
      if (sentinel_.hEvent != nullptr) ::CloseHandle(sentinel_.hEvent);
      Model().Free(simInterface_);
      ::SetLastError(error);
      return false;
    }
    caller_->Internal = kStatusPending;
    caller_->InternalHigh = 0;
    ::ResetEvent(caller_->hEvent);
    thread_ = std::thread([this, operation = std::move(operation)] { Run(operation); });
    return true;
  }

  // Ends the model's work with 995 unless it is done already; a transfer not yet begun fails.
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return;
      cancelled_ = true;
    }
    if (sim_) CloseSimHandle(*sim_);
  }

  bool Finished() const { return finished_; }
  void WaitFinished() const {
    while (!finished_) ::Sleep(1);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void CALLBACK SentinelEnded(void* self, BOOLEAN) { static_cast<Request*>(self)->Cancel(); }

  void Run(const Operation& operation) {
    uint32_t count = 0;
    const bool ok = operation(simInterface_, count);
    const DWORD error = ok ? 0 : ::GetLastError();
    bool cancelled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      cancelled = cancelled_;
    }
    // The sentinel read is ours to end now (it may have ended already); then no callback runs.
    ::CancelIoEx(file_, &sentinel_);
    DWORD ignored = 0;
    ::GetOverlappedResult(file_, &sentinel_, &ignored, TRUE);
    ::UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
    ::CloseHandle(sentinel_.hEvent);
    Model().Free(simInterface_);

    // A transfer that finished before its cancellation took hold keeps its result, as on Windows.
    caller_->InternalHigh = ok ? count : 0;
    caller_->Internal = ok ? 0 : cancelled ? kStatusCancelled : StatusOfError(error);
    // Finished before the caller learns it: a caller that checks for running transfers once its
    // own has completed must not find it still running.
    finished_ = true;
    ::SetEvent(caller_->hEvent);  // the caller's record may be gone from here on
  }

  HANDLE file_;
  Handle simInterface_;
  std::shared_ptr<SimHandle> sim_;
  OVERLAPPED* caller_;
  OVERLAPPED sentinel_{};
  char sentinelByte_ = 0;
  HANDLE wait_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool done_ = false;
  bool cancelled_ = false;
  std::atomic<bool> finished_{false};
};

// An interface handle handed to the library: the library's file, the board, and the model's
// interface the handle's value is taken from.
struct Interface {
  HANDLE file = nullptr;
  std::shared_ptr<Board> board;
  Handle simFile = nullptr;
  Handle simInterface = nullptr;
  std::mutex mutex;  // guards `requests` and `freed`
  std::list<std::unique_ptr<Request>> requests;
  bool freed = false;
};

std::mutex registryMutex;
std::map<Handle, std::shared_ptr<Interface>> interfaces;  // by the handle handed out

// The transfers of freed interfaces: their work has ended, but their threads may not have yet.
// WinUsb_Free does not wait for a thread to end, as WinUSB's own does not: the library frees its
// interfaces when it is unloaded, under the system's loader lock, for which an ending thread
// waits. They are joined by the next transfer that starts (or at the end of the process).
std::mutex retiredMutex;  // taken alone
std::list<std::unique_ptr<Request>> retired;

void Retire(std::list<std::unique_ptr<Request>> requests) {
  std::lock_guard<std::mutex> lock(retiredMutex);
  retired.splice(retired.end(), requests);
}

void JoinRetired() {
  std::list<std::unique_ptr<Request>> joined;
  {
    std::lock_guard<std::mutex> lock(retiredMutex);
    joined.swap(retired);
  }
}  // joined here
std::map<std::string, HANDLE> claims;  // by board path: the file the board was last taken with

std::shared_ptr<Interface> FindInterface(Handle h) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = interfaces.find(h);
  return it == interfaces.end() ? nullptr : it->second;
}

// Starts a transfer on an interface and answers as WinUSB does for an overlapped call: false
// with 997 when it runs, false with the error when it could not start.
bool StartTransfer(Interface& iface, Operation operation, OVERLAPPED* caller) {
  if (caller->hEvent == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  JoinRetired();
  // Each transfer runs on a model interface of its own, so that its cancellation reaches it alone.
  Handle simInterface = nullptr;
  if (!Model().Initialize(iface.simFile, &simInterface)) return false;
  auto request = std::make_unique<Request>(iface.file, simInterface, caller);
  std::lock_guard<std::mutex> lock(iface.mutex);
  if (iface.freed) {
    Model().Free(simInterface);
    return Fail(ERROR_INVALID_HANDLE);
  }
  std::erase_if(iface.requests, [](const auto& r) { return r->Finished(); });
  if (!request->Start(std::move(operation))) return false;
  iface.requests.push_back(std::move(request));
  return Fail(ERROR_IO_PENDING);
}

// A call without an OVERLAPPED: the same transfer, waited for.
bool WaitForTransfer(Interface& iface, Operation operation, uint32_t* transferred) {
  OVERLAPPED done{};
  done.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (done.hEvent == nullptr) return false;
  DWORD count = 0;
  bool ok = StartTransfer(iface, std::move(operation), &done) || ::GetLastError() == ERROR_IO_PENDING;
  if (ok) ok = ::GetOverlappedResult(iface.file, &done, &count, TRUE) != FALSE;
  const DWORD error = ::GetLastError();
  ::CloseHandle(done.hEvent);
  if (transferred != nullptr && !platform::CopyToCaller(transferred, &count, sizeof count)) return Fail(ERROR_NOACCESS);
  ::SetLastError(error);
  return ok;
}

bool Transfer(Handle interfaceHandle, Operation operation, uint32_t* transferred, void* overlapped) {
  std::shared_ptr<Interface> iface = FindInterface(interfaceHandle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  if (overlapped != nullptr) return StartTransfer(*iface, std::move(operation), static_cast<OVERLAPPED*>(overlapped));
  return WaitForTransfer(*iface, std::move(operation), transferred);
}

// A pipe transfer through one of the model's two pipe entry points.
bool PipeTransfer(decltype(platform::WinUsbApi::ReadPipe) platform::WinUsbApi::*entry, Handle interfaceHandle,
                  uint8_t pipeId, uint8_t* buffer, uint32_t length, uint32_t* transferred, void* overlapped) {
  return Transfer(
      interfaceHandle,
      [=](Handle h, uint32_t& n) { return (Model().*entry)(h, pipeId, buffer, length, &n, nullptr) != FALSE; },
      transferred, overlapped);
}

}  // namespace

void ThrowFromNextInitialize() { throwFromNextInitialize = true; }

std::size_t LiveInterfaces() {
  std::lock_guard<std::mutex> lock(registryMutex);
  return interfaces.size();
}

std::size_t RunningTransfers() {
  std::lock_guard<std::mutex> lock(registryMutex);
  std::size_t running = 0;
  for (const auto& [handle, iface] : interfaces) {
    std::lock_guard<std::mutex> ifaceLock(iface->mutex);
    for (const auto& request : iface->requests) running += request->Finished() ? 0 : 1;
  }
  return running;
}

}  // namespace vortaq::sim::standin

// ---- the entry points -------------------------------------------------------------------

using vortaq::platform::Handle;
using vortaq::platform::WinUsbSetupPacket;
using vortaq::sim::Fail;
namespace standin = vortaq::sim::standin;

extern "C" {

__declspec(dllexport) BOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle, Handle* InterfaceHandle) {
  if (!vortaq::sim::ProbeCallerWritable(InterfaceHandle, sizeof *InterfaceHandle)) return Fail(ERROR_NOACCESS);
  const std::string name = standin::FileNameOf(DeviceHandle);
  if (name.empty()) return Fail(ERROR_INVALID_HANDLE);
  std::shared_ptr<vortaq::sim::Board> board = standin::PluggedBoardAt(name);
  if (!board) return Fail(ERROR_DEVICE_NOT_CONNECTED);

  std::lock_guard<std::mutex> lock(standin::registryMutex);
  // Wine does not keep a FIFO's exclusive open exclusive; WinUSB's own open is: while the file a
  // board was taken with stays open on it, another file is refused here instead.
  auto claim = standin::claims.find(name);
  if (claim != standin::claims.end() && claim->second != DeviceHandle && standin::FileNameOf(claim->second) == name)
    return Fail(ERROR_SHARING_VIOLATION);
  standin::claims[name] = DeviceHandle;
  // A start-up that fails half-way, once the board's file is open.
  if (standin::throwFromNextInitialize.exchange(false)) throw std::bad_alloc();
  auto iface = std::make_shared<standin::Interface>();
  iface->file = DeviceHandle;
  iface->board = board;
  iface->simFile = standin::OpenSimFile(board);
  if (!standin::Model().Initialize(iface->simFile, &iface->simInterface)) {
    const DWORD error = ::GetLastError();
    standin::CloseSimFile(iface->simFile);
    return Fail(error);
  }
  standin::interfaces.emplace(iface->simInterface, iface);
  *InterfaceHandle = iface->simInterface;
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinUsb_Free(Handle InterfaceHandle) {
  std::shared_ptr<standin::Interface> iface;
  {
    std::lock_guard<std::mutex> lock(standin::registryMutex);
    auto it = standin::interfaces.find(InterfaceHandle);
    if (it == standin::interfaces.end()) return Fail(ERROR_INVALID_HANDLE);
    iface = std::move(it->second);
    standin::interfaces.erase(it);
  }
  std::list<std::unique_ptr<standin::Request>> requests;
  {
    std::lock_guard<std::mutex> lock(iface->mutex);
    iface->freed = true;
    requests.swap(iface->requests);
  }
  for (const auto& request : requests) request->Cancel();
  for (const auto& request : requests) request->WaitFinished();
  standin::Retire(std::move(requests));
  standin::Model().Free(iface->simInterface);
  standin::CloseSimFile(iface->simFile);
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinUsb_ControlTransfer(Handle InterfaceHandle, WinUsbSetupPacket SetupPacket,
                                                         uint8_t* Buffer, ULONG BufferLength,
                                                         ULONG* LengthTransferred, void* Overlapped) {
  if (BufferLength > standin::kMaxControlData || SetupPacket.Length > standin::kMaxControlData)
    return Fail(ERROR_INVALID_PARAMETER);
  auto count = reinterpret_cast<uint32_t*>(LengthTransferred);
  return standin::Transfer(
      InterfaceHandle,
      [=](Handle h, uint32_t& n) { return standin::Model().ControlTransfer(h, SetupPacket, Buffer, BufferLength, &n, nullptr); },
      count, Overlapped);
}

__declspec(dllexport) BOOL WINAPI WinUsb_GetDescriptor(Handle InterfaceHandle, UCHAR DescriptorType, UCHAR Index,
                                                       USHORT LanguageID, uint8_t* Buffer, ULONG BufferLength,
                                                       ULONG* LengthTransferred) {
  return standin::Transfer(
      InterfaceHandle,
      [=](Handle h, uint32_t& n) {
        return standin::Model().GetDescriptor(h, DescriptorType, Index, LanguageID, Buffer, BufferLength, &n);
      },
      reinterpret_cast<uint32_t*>(LengthTransferred), nullptr);
}

__declspec(dllexport) BOOL WINAPI WinUsb_QueryInterfaceSettings(Handle InterfaceHandle, UCHAR AlternateSettingNumber,
                                                                vortaq::platform::UsbInterfaceDescriptor* Descriptor) {
  std::shared_ptr<standin::Interface> iface = standin::FindInterface(InterfaceHandle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  return standin::Model().QueryInterfaceSettings(iface->simInterface, AlternateSettingNumber, Descriptor);
}

__declspec(dllexport) BOOL WINAPI WinUsb_QueryPipe(Handle InterfaceHandle, UCHAR AlternateInterfaceNumber,
                                                   UCHAR PipeIndex, vortaq::platform::WinUsbPipeInformation* PipeInformation) {
  std::shared_ptr<standin::Interface> iface = standin::FindInterface(InterfaceHandle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  return standin::Model().QueryPipe(iface->simInterface, AlternateInterfaceNumber, PipeIndex, PipeInformation);
}

__declspec(dllexport) BOOL WINAPI WinUsb_WritePipe(Handle InterfaceHandle, UCHAR PipeID, uint8_t* Buffer,
                                                   ULONG BufferLength, ULONG* LengthTransferred, void* Overlapped) {
  return standin::PipeTransfer(&vortaq::platform::WinUsbApi::WritePipe, InterfaceHandle, PipeID, Buffer, BufferLength,
                               reinterpret_cast<uint32_t*>(LengthTransferred), Overlapped);
}

__declspec(dllexport) BOOL WINAPI WinUsb_ReadPipe(Handle InterfaceHandle, UCHAR PipeID, uint8_t* Buffer,
                                                  ULONG BufferLength, ULONG* LengthTransferred, void* Overlapped) {
  return standin::PipeTransfer(&vortaq::platform::WinUsbApi::ReadPipe, InterfaceHandle, PipeID, Buffer, BufferLength,
                               reinterpret_cast<uint32_t*>(LengthTransferred), Overlapped);
}

}  // extern "C"
