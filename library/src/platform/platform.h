// The one seam between the device library and the operating system.
//
// The portable core includes this header and nothing OS-specific. Two backends implement it:
//   win32/  the real Windows calls (SetupAPI, CreateFileA, DeviceIoControl, WinUSB.dll by name)
//   sim/    a simulated USB bus with board models, used by the Linux builds and their tests
//
// Error reporting follows the Windows rules: a call that fails returns false (or an invalid
// handle) and sets the calling thread's last-error value; a call that succeeds leaves the
// last-error value as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(_WIN32) && !defined(_WIN64)
#define VQ_WINAPI __attribute__((stdcall))
#else
#define VQ_WINAPI
#endif

namespace vortaq::platform {

// Pointer-sized operating-system handle (file handle or WinUSB interface handle).
using Handle = void*;
inline Handle InvalidHandle() { return reinterpret_cast<Handle>(~std::uintptr_t{0}); }
inline bool IsValidHandle(Handle h) { return h != nullptr && h != InvalidHandle(); }

// ---- thread ---------------------------------------------------------------------------

// The calling thread's last-error value (GetLastError/SetLastError).
uint32_t GetLastErrorValue();
void SetLastErrorValue(uint32_t error);

// The operating system's identifier of the calling thread.
uint32_t CurrentThreadId();

// Raises the calling thread to time-critical priority (sample-stream readers). No result.
void SetCurrentThreadTimeCritical();

// A thread the library starts for one of its workers. Start runs `entry(arg)` on a thread of its
// own; a thread that was started is either joined or detached once, never by itself. On Windows
// the thread holds the library's module from before it starts until its very last step, where it
// lets go of the module and ends in one call of the system (FreeLibraryAndExitThread): an
// application that unloads the library while the thread runs leaves it loaded until the thread
// has ended, and no thread ever runs code of a module that is gone.
class Thread {
 public:
  using Entry = void (*)(void* arg);
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // False, with the last-error value set, when no thread could be made.
  bool Start(Entry entry, void* arg);
  // Waits until the thread has ended.
  void Join();
  // Lets the thread end by itself: nobody waits for it.
  void Detach();
  bool Started() const { return native_ != nullptr; }

 private:
  void* native_ = nullptr;  // the backend's thread object
};

// Has `hook` run when the process ends normally (exit, or a return from main) while threads the
// library started may still run: before what was made before this call is torn down. Nothing on
// Windows, where every other thread of the process has ended before a library hears of the exit.
void AtProcessExit(void (*hook)());

// True while the application unloads the library (FreeLibrary, dlclose), false while the process
// ends with the library loaded: what the library's static objects do as they go depends on it.
bool ModuleUnloading();

// Gives back what the platform holds for the library (the simulated bus), once the library has
// torn down its own objects at an unload by the application. Nothing more is asked of the
// platform afterwards.
void ReleaseAtUnload();

// A 64-bit value of each thread, zero until that thread sets it. Use it instead of thread_local
// for what the library keeps per thread. On Windows each word takes system thread slots (TlsAlloc),
// given back when the library is unloaded with every other slot the module took
// (win32/module_win32.cpp); on Linux the words live in the module's own thread storage and take
// nothing from the process. A word that cannot be made (the process has no thread slot left)
// throws std::system_error from its construction: the call that needed it fails, and the next
// one tries again. Setting and reading leave the thread's last-error value as it was.
//
// On Linux no thread_local object of the library may have a destructor: glibc keeps a module
// loaded for as long as a thread that made one lives, so that a dlclose by that thread, or while
// it lives, would leave the library loaded.
//
// With MinGW, thread_local is emulated: each thread's block hangs on the threading run time
// linked into the module, and a thread that another copy of that run time created (the
// application's threads, or this library's in the module it calls) can hang or corrupt the heap
// when it ends. The system's own thread slots have no such tie.
class ThreadWord {
 public:
  ThreadWord() {
    for (uintptr_t& slot : slots_)
      if (!NewSlot(slot)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  ThreadWord(const ThreadWord&) = delete;
  ThreadWord& operator=(const ThreadWord&) = delete;

  uint64_t Get() const {
    uint64_t value = 0;
    for (int i = 0; i < kParts; ++i) value |= static_cast<uint64_t>(ReadSlot(slots_[i])) << (32 * i);
    return value;
  }
  void Set(uint64_t value) const {
    for (int i = 0; i < kParts; ++i) WriteSlot(slots_[i], static_cast<uintptr_t>(value >> (32 * i)));
  }

 private:
  // The thread slots, each holding a pointer-sized value per thread (0 until set).
  static bool NewSlot(uintptr_t& slot);
  static uintptr_t ReadSlot(uintptr_t slot);
  static void WriteSlot(uintptr_t slot, uintptr_t value);

  static constexpr int kParts = sizeof(void*) >= sizeof(uint64_t) ? 1 : 2;
  uintptr_t slots_[kParts] = {};
};

// Has `hook` run on the calling thread when it ends, whoever made the thread (the application's
// threads included): once per thread, however often it is asked, as the thread's last act inside
// the library. One hook for the whole library: every call names the same function. An unload of
// the library waits for the hooks under way to return before it tears anything down, and no hook
// starts after that, whichever thread ends; nothing runs for the threads still running when the
// process ends (the one that calls exit included). On Windows it runs at the thread's detach
// notification, under the system's loader lock, which the unload holds too. On Linux it runs as
// the thread's per-thread values are destroyed, from the destructor of a thread key that lives in
// libvortaq_thread_end.so, a module beside the library that is never unloaded
// (sim/thread_end/thread_end.h): the key is taken at the first call of a load and given back at
// its unload. The hook must not throw. False, with the last-error value set, when the thread's
// end cannot be watched (no thread slot or key left).
bool RunAtThreadEnd(void (*hook)());

// ---- device enumeration and files -----------------------------------------------------

// A 128-bit device-interface class identifier, in the Windows GUID layout.
struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

// Device paths of the present device interfaces of one class, in the order the system
// returns them. Failures give fewer (or no) paths; nothing is reported.
std::vector<std::string> EnumInterfacePaths(const Guid& interfaceClass);

enum class ShareMode : uint32_t {
  Exclusive = 0,  // no sharing
  ReadWrite = 3,  // FILE_SHARE_READ | FILE_SHARE_WRITE
};

// Opens a device path for reading and writing, OPEN_EXISTING, overlapped I/O.
// Returns InvalidHandle() and sets the last-error value on failure.
Handle OpenDevicePath(const std::string& path, ShareMode share);

// Closes a file handle (CloseHandle).
bool CloseHandle(Handle h);

// Cancels the transfers pending on a file handle from any thread (CancelIoEx); they fail
// with 995 (ERROR_OPERATION_ABORTED).
bool CancelIo(Handle h);

// One transfer as the system knows it, so that it can be cancelled alone (CancelRequest) while
// the other transfers on the same file go on. Made for one transfer and handed to its call; it
// is cancelled only while that call has not returned, and not moved or reused meanwhile.
class IoRequest {
 public:
  IoRequest() = default;
  IoRequest(const IoRequest&) = delete;
  IoRequest& operator=(const IoRequest&) = delete;

  // The backend's record of the request: on Windows the OVERLAPPED the request runs with.
  void* Record() { return record_; }
  static constexpr std::size_t kRecordSize = 4 * sizeof(void*) + 2 * sizeof(uint32_t);

 private:
  alignas(void*) unsigned char record_[kRecordSize] = {};
};

// Cancels one request pending on a file handle from any thread (CancelIoEx with its record): it
// fails with 995, the other transfers on the file go on. For a WinUSB transfer the file is the
// one the interface was made from. False with 1168 (ERROR_NOT_FOUND) when it is not pending.
bool CancelRequest(Handle h, IoRequest& request);

// The I/O-control call used for the CyUSB driver. Blocks until the driver completes the
// request, also on a handle opened for overlapped I/O. `returned` receives the byte count.
// With `request`, CancelRequest ends this call alone.
bool DeviceIoControl(Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned, IoRequest* request = nullptr);

// Reads a whole file named by its 8-bit name (in the system's ANSI code page, as CreateFileA
// takes it). The file is opened once, for reading, shared for reading and writing, without
// waiting on whatever the name leads to; the open file must be a regular disk file of at most
// `maxBytes` bytes, and is read to its end. False with the last-error value set otherwise:
// the system's code for a failed open or read, 5 (ERROR_ACCESS_DENIED) for something that is
// not a regular file (a folder, a pipe, a device), 223 (ERROR_FILE_TOO_LARGE) for a larger file.
bool ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& content);

// Replaces the content of the file named by its 8-bit name (created when missing): `content`
// goes to a new temporary file beside it, which is then renamed over it. A failure at any step
// leaves the file as it was and removes the temporary file; false with the last-error value set.
bool ReplaceWholeFile(const std::string& path, std::string_view content);

// ---- WinUSB ---------------------------------------------------------------------------

// The WinUSB API's own structures, with its layout.
#pragma pack(push, 1)
struct WinUsbSetupPacket {
  uint8_t RequestType;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
  uint16_t Length;
};
struct UsbInterfaceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
};
#pragma pack(pop)
static_assert(sizeof(WinUsbSetupPacket) == 8);
static_assert(sizeof(UsbInterfaceDescriptor) == 9);

enum WinUsbPipeType : int32_t { UsbdPipeTypeControl, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt };
struct WinUsbPipeInformation {
  WinUsbPipeType PipeType;
  uint8_t PipeId;
  uint16_t MaximumPacketSize;
  uint8_t Interval;
};

using WinUsbBool = int32_t;  // BOOL

// The eight WinUSB entry points the library uses, with the signatures WinUSB publishes.
// ReadPipe and WritePipe called without an overlapped record block until the transfer ends;
// CancelIo on the file handle the interface was made from ends them with 995.
struct WinUsbApi {
  WinUsbBool(VQ_WINAPI* Initialize)(Handle deviceHandle, Handle* interfaceHandle);
  WinUsbBool(VQ_WINAPI* Free)(Handle interfaceHandle);
  WinUsbBool(VQ_WINAPI* ControlTransfer)(Handle interfaceHandle, WinUsbSetupPacket setup,
                                          uint8_t* buffer, uint32_t bufferLength,
                                          uint32_t* lengthTransferred, void* overlapped);
  WinUsbBool(VQ_WINAPI* GetDescriptor)(Handle interfaceHandle, uint8_t descriptorType,
                                        uint8_t index, uint16_t languageId, uint8_t* buffer,
                                        uint32_t bufferLength, uint32_t* lengthTransferred);
  WinUsbBool(VQ_WINAPI* QueryInterfaceSettings)(Handle interfaceHandle, uint8_t alternateSetting,
                                                 UsbInterfaceDescriptor* descriptor);
  WinUsbBool(VQ_WINAPI* QueryPipe)(Handle interfaceHandle, uint8_t alternateSetting,
                                    uint8_t pipeIndex, WinUsbPipeInformation* pipeInformation);
  WinUsbBool(VQ_WINAPI* WritePipe)(Handle interfaceHandle, uint8_t pipeId, uint8_t* buffer,
                                    uint32_t bufferLength, uint32_t* lengthTransferred,
                                    void* overlapped);
  WinUsbBool(VQ_WINAPI* ReadPipe)(Handle interfaceHandle, uint8_t pipeId, uint8_t* buffer,
                                   uint32_t bufferLength, uint32_t* lengthTransferred,
                                   void* overlapped);
};

// Loads the WinUSB API by name from the system folder and looks up the eight entry points
// in the order above. True only when all eight were found; the module is never unloaded.
bool LoadWinUsbApi(WinUsbApi& api);

// A bulk transfer on a pipe of a WinUSB interface (ReadPipe when `in`, else WritePipe) through
// the API LoadWinUsbApi loaded, waited for; `transferred` receives the byte count.
// CancelRequest(file, request) ends it alone; CancelIo on the file ends it with the others.
bool WinUsbPipeTransfer(Handle interfaceHandle, bool in, uint8_t pipeId, uint8_t* buffer,
                        uint32_t length, uint32_t* transferred, IoRequest& request);

// ---- text -----------------------------------------------------------------------------

// UTF-16 text (names read from boards) converted to 8-bit text in the system's ANSI code page;
// characters the code page lacks become '?'.
std::string AnsiFromUtf16(const char16_t* text, std::size_t count);

// ---- caller memory --------------------------------------------------------------------

// Copies between the library's memory and memory an application handed in. A fault on the
// application's side (unmapped, read-only) returns false instead of crashing the process;
// the library's side must be valid. Zero-length copies always succeed.
bool CopyFromCaller(void* dst, const void* callerSrc, std::size_t size);
bool CopyToCaller(void* callerDst, const void* src, std::size_t size);

}  // namespace vortaq::platform
