// The stand-in WinUSB.dll: the eight WinUSB entry points over the simulated boards (see
// standin.h). As WinUSB passes its calls to its driver, each transfer goes as one I/O control on
// the library's file of the board, with the caller's OVERLAPPED when it passes one: the stand-in
// board driver hands it to this process's server (cyusb_server.cpp), which runs it on the board
// model's own WinUSB entry points (winusb_driver.cpp). So the system's cancellation reaches each
// transfer as it reaches WinUSB's: CancelIoEx naming its OVERLAPPED ends it alone, CancelIoEx on
// the file, or closing the file, ends all of the file's.
//
// Locks: the interface registry's, never held while a transfer runs or is waited for, and a
// test's hold on an Initialize (HoldNextInitialize), never with the registry's.
//
// Nothing of the DLL runs at the end of its process, whichever thread ends it and how: its entry
// point (StandinDllEntry) then returns at once, without the C run time's teardown (its exit
// handlers, the stream objects' ends). By then the system has ended every other thread wherever
// it was, perhaps inside a lock or an object that the teardown would take.
#include "standin/standin.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/sim/internal.h"
#include "standin/standin_internal.h"

namespace vortaq::sim::standin {

namespace {

using platform::Handle;

// WinUSB carries at most this many bytes in the data stage of a control transfer.
constexpr uint32_t kMaxControlData = 4096;
constexpr uint8_t kGetDescriptor = 0x06;

std::atomic<bool> throwFromNextInitialize{false};

// A test's hold on the next WinUsb_Initialize (HoldNextInitialize). Never destroyed, as the
// registry below.
struct InitializeHold {
  std::mutex mutex;
  std::condition_variable released;
  bool armed = false;    // the next Initialize waits
  bool waiting = false;  // one waits now
};
InitializeHold& Hold() {
  static InitializeHold* const hold = new InitializeHold;
  return *hold;
}

void WaitIfHeld() {
  InitializeHold& hold = Hold();
  std::unique_lock<std::mutex> lock(hold.mutex);
  if (!hold.armed) return;
  hold.waiting = true;
  hold.released.wait_for(lock, std::chrono::seconds(20), [&] { return !hold.armed; });
  hold.armed = false;
  hold.waiting = false;
}

// An interface handle handed to the library: the library's file, and the model's interface on
// the board (the handle's value), which answers the queries of the interface's settings.
struct Interface {
  HANDLE file = nullptr;
  Handle simFile = nullptr;
  Handle simInterface = nullptr;
};

// The interfaces handed out. Never destroyed: the DLL stays loaded for the life of its process
// (the library never unloads WinUSB.dll; the test programs link it), and at the process's end the
// system has ended the other threads wherever they were, perhaps inside this lock or the heap's.
struct Registry {
  std::mutex mutex;
  std::map<Handle, std::shared_ptr<Interface>> interfaces;  // by the handle handed out
};
Registry& Interfaces() {
  static Registry* const registry = new Registry;
  return *registry;
}

std::shared_ptr<Interface> FindInterface(Handle h) {
  Registry& registry = Interfaces();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.interfaces.find(h);
  return it == registry.interfaces.end() ? nullptr : it->second;
}

// One I/O control on the file. With the caller's OVERLAPPED it answers as WinUSB does for an
// overlapped call (false with 997 while it runs) and completes that record; without one it is
// waited for, and `transferred` gets the count.
bool Request(HANDLE file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
             uint32_t* transferred, OVERLAPPED* caller) {
  if (caller != nullptr) {
    if (caller->hEvent == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return ::DeviceIoControl(file, code, const_cast<void*>(in), inSize, out, outSize, nullptr, caller);
  }
  OVERLAPPED done{};
  done.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (done.hEvent == nullptr) return false;
  DWORD count = 0;
  bool ok = ::DeviceIoControl(file, code, const_cast<void*>(in), inSize, out, outSize, nullptr, &done) ||
            ::GetLastError() == ERROR_IO_PENDING;
  if (ok) ok = ::GetOverlappedResult(file, &done, &count, TRUE) != FALSE;
  const DWORD error = ::GetLastError();
  ::CloseHandle(done.hEvent);
  if (transferred != nullptr && !platform::CopyToCaller(transferred, &count, sizeof count)) return Fail(ERROR_NOACCESS);
  ::SetLastError(error);
  return ok;
}

// A transfer through an interface handle handed out.
bool Transfer(Handle interfaceHandle, DWORD code, const void* in, DWORD inSize, uint8_t* buffer, uint32_t length,
              uint32_t* transferred, void* overlapped) {
  std::shared_ptr<Interface> iface = FindInterface(interfaceHandle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  return Request(iface->file, code, in, inSize, buffer, length, transferred, static_cast<OVERLAPPED*>(overlapped));
}

bool Control(Handle interfaceHandle, const platform::WinUsbSetupPacket& setup, uint8_t* buffer, uint32_t bufferLength,
             uint32_t* transferred, void* overlapped) {
  if (setup.Length > kMaxControlData || bufferLength < setup.Length) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD code = (setup.RequestType & 0x80) != 0 ? kWinUsbControlIn : kWinUsbControlOut;
  return Transfer(interfaceHandle, code, &setup, sizeof setup, buffer, setup.Length, transferred, overlapped);
}

bool Pipe(DWORD code, Handle interfaceHandle, uint8_t pipeId, uint8_t* buffer, uint32_t length, uint32_t* transferred,
          void* overlapped) {
  return Transfer(interfaceHandle, code, &pipeId, sizeof pipeId, buffer, length, transferred, overlapped);
}

}  // namespace

void ThrowFromNextInitialize() { throwFromNextInitialize = true; }

void HoldNextInitialize() {
  std::lock_guard<std::mutex> lock(Hold().mutex);
  Hold().armed = true;
}

bool InitializeHeld() {
  std::lock_guard<std::mutex> lock(Hold().mutex);
  return Hold().waiting;
}

void ReleaseHeldInitialize() {
  {
    std::lock_guard<std::mutex> lock(Hold().mutex);
    Hold().armed = false;
  }
  Hold().released.notify_all();
}

std::size_t LiveInterfaces() {
  Registry& registry = Interfaces();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.interfaces.size();
}

}  // namespace vortaq::sim::standin

// ---- the entry points -------------------------------------------------------------------

using vortaq::platform::Handle;
using vortaq::platform::WinUsbSetupPacket;
using vortaq::sim::Fail;
namespace standin = vortaq::sim::standin;

extern "C" {

// The C run time's entry point, which starts the run time and makes the static objects at the
// load, and destroys them when the DLL is unloaded or its process ends.
BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

// The DLL's entry point (CMakeLists.txt). At the end of the process (reserved not null) the
// system takes everything back, and nothing runs (see the top of this file); an unload still
// destroys what the run time made.
BOOL WINAPI StandinDllEntry(HANDLE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
  return DllMainCRTStartup(module, reason, reserved);
}

__declspec(dllexport) BOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle, Handle* InterfaceHandle) {
  if (!vortaq::sim::ProbeCallerWritable(InterfaceHandle, sizeof *InterfaceHandle)) return Fail(ERROR_NOACCESS);
  // The board's driver takes the board for this file and names it.
  char path[standin::kMaxPathBytes];
  uint32_t length = 0;
  if (!standin::Request(DeviceHandle, standin::kWinUsbClaim, nullptr, 0, path, sizeof path, &length, nullptr))
    return FALSE;
  std::shared_ptr<vortaq::sim::Board> board;
  for (const auto& plugged : vortaq::sim::Bus::Get().Boards())
    if (plugged->Path() == std::string(path, length)) board = plugged;
  if (!board) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  // A start-up that fails half-way, once the board's file is open and holds the board.
  if (standin::throwFromNextInitialize.exchange(false)) throw std::bad_alloc();
  standin::WaitIfHeld();
  auto iface = std::make_shared<standin::Interface>();
  iface->file = DeviceHandle;
  iface->simFile = standin::OpenSimFile(board);
  if (!standin::WinUsbModel().Initialize(iface->simFile, &iface->simInterface)) {
    const DWORD error = ::GetLastError();
    standin::CloseSimFile(iface->simFile);
    return Fail(error);
  }
  standin::Registry& registry = standin::Interfaces();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.interfaces.emplace(iface->simInterface, iface);
  *InterfaceHandle = iface->simInterface;
  return TRUE;
}

// Frees the interface; transfers still running through the file go on until they end.
__declspec(dllexport) BOOL WINAPI WinUsb_Free(Handle InterfaceHandle) {
  std::shared_ptr<standin::Interface> iface;
  {
    standin::Registry& registry = standin::Interfaces();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.interfaces.find(InterfaceHandle);
    if (it == registry.interfaces.end()) return Fail(ERROR_INVALID_HANDLE);
    iface = std::move(it->second);
    registry.interfaces.erase(it);
  }
  standin::WinUsbModel().Free(iface->simInterface);
  standin::CloseSimFile(iface->simFile);
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinUsb_ControlTransfer(Handle InterfaceHandle, WinUsbSetupPacket SetupPacket,
                                                         uint8_t* Buffer, ULONG BufferLength,
                                                         ULONG* LengthTransferred, void* Overlapped) {
  if (BufferLength > standin::kMaxControlData) return Fail(ERROR_INVALID_PARAMETER);
  return standin::Control(InterfaceHandle, SetupPacket, Buffer, BufferLength,
                          reinterpret_cast<uint32_t*>(LengthTransferred), Overlapped);
}

// Sent to the board as the standard GET_DESCRIPTOR request, so that its log and its faults see it.
__declspec(dllexport) BOOL WINAPI WinUsb_GetDescriptor(Handle InterfaceHandle, UCHAR DescriptorType, UCHAR Index,
                                                       USHORT LanguageID, uint8_t* Buffer, ULONG BufferLength,
                                                       ULONG* LengthTransferred) {
  const WinUsbSetupPacket setup{0x80, standin::kGetDescriptor, static_cast<uint16_t>(DescriptorType << 8 | Index),
                                LanguageID,
                                static_cast<uint16_t>(std::min<ULONG>(BufferLength, standin::kMaxControlData))};
  return standin::Control(InterfaceHandle, setup, Buffer, BufferLength, reinterpret_cast<uint32_t*>(LengthTransferred),
                          nullptr);
}

__declspec(dllexport) BOOL WINAPI WinUsb_QueryInterfaceSettings(Handle InterfaceHandle, UCHAR AlternateSettingNumber,
                                                                vortaq::platform::UsbInterfaceDescriptor* Descriptor) {
  std::shared_ptr<standin::Interface> iface = standin::FindInterface(InterfaceHandle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  return standin::WinUsbModel().QueryInterfaceSettings(iface->simInterface, AlternateSettingNumber, Descriptor);
}

__declspec(dllexport) BOOL WINAPI WinUsb_QueryPipe(Handle InterfaceHandle, UCHAR AlternateInterfaceNumber,
                                                   UCHAR PipeIndex, vortaq::platform::WinUsbPipeInformation* PipeInformation) {
  std::shared_ptr<standin::Interface> iface = standin::FindInterface(InterfaceHandle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  return standin::WinUsbModel().QueryPipe(iface->simInterface, AlternateInterfaceNumber, PipeIndex, PipeInformation);
}

__declspec(dllexport) BOOL WINAPI WinUsb_WritePipe(Handle InterfaceHandle, UCHAR PipeID, uint8_t* Buffer,
                                                   ULONG BufferLength, ULONG* LengthTransferred, void* Overlapped) {
  return standin::Pipe(standin::kWinUsbWritePipe, InterfaceHandle, PipeID, Buffer, BufferLength,
                       reinterpret_cast<uint32_t*>(LengthTransferred), Overlapped);
}

__declspec(dllexport) BOOL WINAPI WinUsb_ReadPipe(Handle InterfaceHandle, UCHAR PipeID, uint8_t* Buffer,
                                                  ULONG BufferLength, ULONG* LengthTransferred, void* Overlapped) {
  return standin::Pipe(standin::kWinUsbReadPipe, InterfaceHandle, PipeID, Buffer, BufferLength,
                       reinterpret_cast<uint32_t*>(LengthTransferred), Overlapped);
}

}  // extern "C"
