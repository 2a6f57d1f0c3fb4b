// The platform seam over the real Windows calls: SetupAPI enumeration, CreateFileA device
// handles, DeviceIoControl for the CyUSB driver and WinUSB.dll from the system folder. The
// calling thread and the guarded copies of caller memory are in process_win32.cpp.
#include "platform/platform.h"

#include <windows.h>
#include <setupapi.h>
#include <winusb.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "platform/win32/internal.h"

namespace vortaq::platform {

// ---- layouts shared with the system headers -------------------------------------------

static_assert(sizeof(Guid) == sizeof(::GUID));
static_assert(offsetof(Guid, Data4) == offsetof(::GUID, Data4));

static_assert(sizeof(WinUsbSetupPacket) == sizeof(::WINUSB_SETUP_PACKET));
static_assert(offsetof(WinUsbSetupPacket, Request) == offsetof(::WINUSB_SETUP_PACKET, Request));
static_assert(offsetof(WinUsbSetupPacket, Value) == offsetof(::WINUSB_SETUP_PACKET, Value));
static_assert(offsetof(WinUsbSetupPacket, Index) == offsetof(::WINUSB_SETUP_PACKET, Index));
static_assert(offsetof(WinUsbSetupPacket, Length) == offsetof(::WINUSB_SETUP_PACKET, Length));

static_assert(sizeof(UsbInterfaceDescriptor) == sizeof(::USB_INTERFACE_DESCRIPTOR));
static_assert(offsetof(UsbInterfaceDescriptor, bNumEndpoints) ==
              offsetof(::USB_INTERFACE_DESCRIPTOR, bNumEndpoints));
static_assert(offsetof(UsbInterfaceDescriptor, iInterface) ==
              offsetof(::USB_INTERFACE_DESCRIPTOR, iInterface));

static_assert(sizeof(WinUsbPipeInformation) == sizeof(::WINUSB_PIPE_INFORMATION));
static_assert(sizeof(WinUsbPipeType) == sizeof(::USBD_PIPE_TYPE));
static_assert(UsbdPipeTypeBulk == static_cast<int>(::UsbdPipeTypeBulk));
static_assert(offsetof(WinUsbPipeInformation, PipeId) == offsetof(::WINUSB_PIPE_INFORMATION, PipeId));
static_assert(offsetof(WinUsbPipeInformation, MaximumPacketSize) ==
              offsetof(::WINUSB_PIPE_INFORMATION, MaximumPacketSize));
static_assert(offsetof(WinUsbPipeInformation, Interval) ==
              offsetof(::WINUSB_PIPE_INFORMATION, Interval));

static_assert(sizeof(WinUsbBool) == sizeof(::BOOL));
static_assert(sizeof(Handle) == sizeof(::HANDLE));
static_assert(sizeof(Handle) == sizeof(::WINUSB_INTERFACE_HANDLE));

// The SetupAPI records as the 64-bit and the 32-bit system expect them: the 32-bit headers
// pack them to single bytes.
#if defined(_WIN64)
constexpr DWORD kInterfaceDataSize = 32;
constexpr DWORD kInterfaceDetailSize = 8;
#else
constexpr DWORD kInterfaceDataSize = 28;
constexpr DWORD kInterfaceDetailSize = 5;
#endif
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == kInterfaceDataSize);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == kInterfaceDetailSize);
constexpr std::size_t kDevicePathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
static_assert(kDevicePathOffset == 4);

using win32::LastErrorKeeper;

namespace {

HANDLE ToHandle(Handle h) { return static_cast<HANDLE>(h); }

::GUID ToGuid(const Guid& g) {
  ::GUID out;
  std::memcpy(&out, &g, sizeof out);
  return out;
}

// A request's OVERLAPPED lives in its record, so that CancelIoEx can name it.
static_assert(sizeof(OVERLAPPED) <= IoRequest::kRecordSize);
static_assert(alignof(OVERLAPPED) <= alignof(void*));
OVERLAPPED* OverlappedOf(IoRequest& request) { return static_cast<OVERLAPPED*>(request.Record()); }

// Starts a request with `start(overlapped)`, the OVERLAPPED in `request`'s record, and waits for
// its end; `count` gets the bytes it moved. `file` is the handle the request runs on, or null
// when only the event tells its end (a WinUSB interface handle is no file handle). The
// last-error value is set only on failure.
template <class Start>
bool RunOverlapped(HANDLE file, DWORD& count, IoRequest& request, Start start) {
  LastErrorKeeper keep;
  count = 0;
  OVERLAPPED* overlapped = new (request.Record()) OVERLAPPED{};
  overlapped->hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (overlapped->hEvent == nullptr) {
    keep.Fail(::GetLastError());
    return false;
  }
  bool ok = start(overlapped);
  if (ok || ::GetLastError() == ERROR_IO_PENDING)
    ok = ::GetOverlappedResult(file, overlapped, &count, TRUE) != FALSE;
  if (!ok) keep.Fail(::GetLastError());
  ::CloseHandle(overlapped->hEvent);
  return ok;
}

}  // namespace

// ---- device enumeration and files -----------------------------------------------------

std::vector<std::string> EnumInterfacePaths(const Guid& interfaceClass) {
  LastErrorKeeper keep;
  std::vector<std::string> paths;
  const ::GUID cls = ToGuid(interfaceClass);
  HDEVINFO set = ::SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;

  for (DWORD member = 0;; ++member) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = kInterfaceDataSize;
    if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &cls, member, &data)) break;

    DWORD size = 0;
    ::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    if (size < kInterfaceDetailSize) continue;
    // The buffer is allocated as DWORDs so that the record's cbSize field is aligned.
    std::unique_ptr<DWORD[]> buffer(new DWORD[(size + sizeof(DWORD) - 1) / sizeof(DWORD)]());
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.get());
    detail->cbSize = kInterfaceDetailSize;
    if (!::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) continue;

    const char* path = reinterpret_cast<const char*>(buffer.get()) + kDevicePathOffset;
    paths.emplace_back(path, ::strnlen(path, size - kDevicePathOffset));
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return paths;
}

Handle OpenDevicePath(const std::string& path, ShareMode share) {
  LastErrorKeeper keep;  // a successful CreateFileA may clear the value
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, static_cast<DWORD>(share),
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    keep.Fail(::GetLastError());
    return InvalidHandle();
  }
  return static_cast<Handle>(h);
}

bool CloseHandle(Handle h) {
  LastErrorKeeper keep;
  if (::CloseHandle(ToHandle(h))) return true;
  keep.Fail(::GetLastError());
  return false;
}

namespace {
bool Cancel(Handle h, OVERLAPPED* overlapped) {
  LastErrorKeeper keep;
  if (::CancelIoEx(ToHandle(h), overlapped)) return true;
  keep.Fail(::GetLastError());
  return false;
}
}  // namespace

bool CancelIo(Handle h) { return Cancel(h, nullptr); }

bool CancelRequest(Handle h, IoRequest& request) { return Cancel(h, OverlappedOf(request)); }

// The handles are opened for overlapped I/O, so the request is started with an OVERLAPPED
// record and waited for: the call returns only when the driver has finished with the
// buffers. A request cancelled by CancelIo or CancelRequest fails with 995.
bool DeviceIoControl(Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned, IoRequest* request) {
  DWORD count = 0;
  IoRequest own;
  const bool ok = RunOverlapped(ToHandle(h), count, request != nullptr ? *request : own, [&](OVERLAPPED* overlapped) {
    return ::DeviceIoControl(ToHandle(h), code, in, inSize, out, outSize, nullptr, overlapped) != FALSE;
  });
  if (returned != nullptr) *returned = count;
  return ok;
}

// ---- files ----------------------------------------------------------------------------

namespace {

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }
  bool Close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) != FALSE;
  }

 private:
  HANDLE h_;
};

}  // namespace

bool ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& content) {
  LastErrorKeeper keep;
  // CreateFileA takes the name in the ANSI code page as it stands. Opening does not wait on a
  // pipe or device; what is not a disk file is refused before anything is read.
  FileHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    keep.Fail(::GetLastError());
    return false;
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    keep.Fail(ERROR_ACCESS_DENIED);
    return false;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) {
    keep.Fail(::GetLastError());
    return false;
  }
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
    keep.Fail(ERROR_FILE_TOO_LARGE);
    return false;
  }
  // Read to the end rather than to the size taken above: the file may grow meanwhile.
  std::string read;
  char block[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), block, sizeof block, &n, nullptr)) {
      keep.Fail(::GetLastError());
      return false;
    }
    if (n == 0) break;
    read.append(block, n);
    if (read.size() > maxBytes) {
      keep.Fail(ERROR_FILE_TOO_LARGE);
      return false;
    }
  }
  content = std::move(read);
  return true;
}

bool ReplaceWholeFile(const std::string& path, std::string_view content) {
  LastErrorKeeper keep;
  static LONG counter = 0;
  std::string temporary;
  HANDLE h = INVALID_HANDLE_VALUE;
  // A name of our own beside the target (the name is extended, never split, so a double-byte
  // code page cannot mislead); taken only when nothing has it yet.
  for (int attempt = 0; h == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%lu.%ld.tmp", static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<long>(::InterlockedIncrement(&counter)));
    temporary = path + suffix;
    h = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      keep.Fail(::GetLastError());
      return false;
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    keep.Fail(ERROR_FILE_EXISTS);
    return false;
  }
  FileHandle file(h);
  auto abandon = [&](DWORD error) {
    if (file.get() != INVALID_HANDLE_VALUE) file.Close();
    ::DeleteFileA(temporary.c_str());
    keep.Fail(error);
    return false;
  };
  for (std::size_t done = 0; done < content.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
    DWORD n = 0;
    if (!::WriteFile(file.get(), content.data() + done, chunk, &n, nullptr)) return abandon(::GetLastError());
    if (n == 0) return abandon(ERROR_WRITE_FAULT);
    done += n;
  }
  if (!::FlushFileBuffers(file.get())) return abandon(::GetLastError());
  if (!file.Close()) return abandon(::GetLastError());
  if (!::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return abandon(::GetLastError());
  return true;
}

// ---- WinUSB ---------------------------------------------------------------------------

win32::SystemFolderLoad win32::SupportedSystemFolderLoad() {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  const bool secureSearch = kernel32 != nullptr && ::GetProcAddress(kernel32, "AddDllDirectory") != nullptr;
  return secureSearch ? SystemFolderLoad::SearchFlag : SystemFolderLoad::AbsolutePath;
}

HMODULE win32::LoadFromSystemFolder(const wchar_t* name, SystemFolderLoad how) {
  if (how == SystemFolderLoad::SearchFlag) {
    HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER) return module;
  }
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(folder, length) + L"\\" + name;
  // The DLLs it imports are then looked for in the system folder first as well.
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

namespace {

using PipeCall = decltype(WinUsbApi::ReadPipe);
std::atomic<PipeCall> systemReadPipe{nullptr};
std::atomic<PipeCall> systemWritePipe{nullptr};

// WinUSB runs a pipe transfer as I/O on the board's file handle. Called without an overlapped
// record it would block until the board answers, and nothing could end it; started overlapped
// and waited for here, it ends with 995 when CancelIo is called on that file handle, or
// CancelRequest with its request.
bool RunPipe(PipeCall call, Handle interfaceHandle, uint8_t pipeId, uint8_t* buffer, uint32_t length,
             uint32_t* transferred, IoRequest& request) {
  DWORD count = 0;
  uint32_t started = 0;
  const bool ok = RunOverlapped(nullptr, count, request, [&](OVERLAPPED* overlapped) {
    return call(interfaceHandle, pipeId, buffer, length, &started, overlapped) != FALSE;
  });
  if (transferred != nullptr) *transferred = count;
  return ok;
}

WinUsbBool PipeTransfer(PipeCall call, Handle interfaceHandle, uint8_t pipeId, uint8_t* buffer,
                        uint32_t length, uint32_t* transferred, void* overlapped) {
  if (overlapped != nullptr) return call(interfaceHandle, pipeId, buffer, length, transferred, overlapped);
  IoRequest request;
  return RunPipe(call, interfaceHandle, pipeId, buffer, length, transferred, request);
}

WinUsbBool VQ_WINAPI ReadPipe(Handle interfaceHandle, uint8_t pipeId, uint8_t* buffer, uint32_t length,
                              uint32_t* transferred, void* overlapped) {
  return PipeTransfer(systemReadPipe.load(), interfaceHandle, pipeId, buffer, length, transferred, overlapped);
}

WinUsbBool VQ_WINAPI WritePipe(Handle interfaceHandle, uint8_t pipeId, uint8_t* buffer, uint32_t length,
                               uint32_t* transferred, void* overlapped) {
  return PipeTransfer(systemWritePipe.load(), interfaceHandle, pipeId, buffer, length, transferred, overlapped);
}

}  // namespace

bool LoadWinUsbApi(WinUsbApi& api) {
  LastErrorKeeper keep;
  // Only the copy in the system folder: a WinUSB.dll beside the application is never loaded.
  HMODULE module = win32::LoadFromSystemFolder(L"WinUSB.dll", win32::SupportedSystemFolderLoad());
  if (module == nullptr) return false;
  bool all = true;
  auto lookUp = [&](auto& entry, const char* name) {
    FARPROC proc = ::GetProcAddress(module, name);
    // void (*)() converts to any function pointer type without a cast warning.
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
        reinterpret_cast<void (*)()>(proc));
    all = all && proc != nullptr;
  };
  lookUp(api.Initialize, "WinUsb_Initialize");
  lookUp(api.Free, "WinUsb_Free");
  lookUp(api.ControlTransfer, "WinUsb_ControlTransfer");
  lookUp(api.GetDescriptor, "WinUsb_GetDescriptor");
  lookUp(api.QueryInterfaceSettings, "WinUsb_QueryInterfaceSettings");
  lookUp(api.QueryPipe, "WinUsb_QueryPipe");
  lookUp(api.WritePipe, "WinUsb_WritePipe");
  lookUp(api.ReadPipe, "WinUsb_ReadPipe");
  if (!all) return false;
  systemReadPipe = api.ReadPipe;
  systemWritePipe = api.WritePipe;
  api.ReadPipe = ReadPipe;
  api.WritePipe = WritePipe;
  return true;
}

bool WinUsbPipeTransfer(Handle interfaceHandle, bool in, uint8_t pipeId, uint8_t* buffer, uint32_t length,
                        uint32_t* transferred, IoRequest& request) {
  const PipeCall call = in ? systemReadPipe.load() : systemWritePipe.load();
  if (call == nullptr) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  return RunPipe(call, interfaceHandle, pipeId, buffer, length, transferred, request);
}

// ---- text -----------------------------------------------------------------------------

std::string AnsiFromUtf16(const char16_t* text, std::size_t count) {
  if (count == 0) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(text);
  const int units = static_cast<int>(count);
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string(count, '?');
  std::string ansi(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, units, ansi.data(), bytes, nullptr, nullptr);
  return ansi;
}

}  // namespace vortaq::platform
