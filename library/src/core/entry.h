// The call entry shared by every export: the load-time work, the fault barrier and the
// access to an application's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "core/status.h"
#include "platform/platform.h"

namespace vortaq {

// Loads the WinUSB API and binds the boards present, once, before the first export uses the
// device table. Runs at the first exported call rather than in the loader's context, where
// loading a library and enumerating devices are unsafe.
void EnsureLoaded();

// The library's threads are stopped when the process ends normally (Linux: exit, or a return
// from main, and an unload by dlclose), before the library's own objects are torn down: the
// load-time work registers the exit hook. From the hook on, no acquisition calls the application
// and no library thread starts. The hook runs before the exit handlers that the application
// registered before it was registered; so that it runs before those the application registers
// after its first call as well, for the callbacks' sake, the first start of an acquisition in a
// load registers it once more (a bounded number of registrations, however many starts come).
void StopWorkersAtExitBeforeTheApplicationsHandlers();

// An application's memory could not be read or written through an unguarded access.
struct CallerMemoryFault : std::exception {
  const char* what() const noexcept override { return "caller memory fault"; }
};

// Guarded copies for the buffers whose fault is answered with 998.
inline Status CopyIn(void* dst, const void* callerSrc, std::size_t size) {
  return platform::CopyFromCaller(dst, callerSrc, size) ? ERROR_SUCCESS : ERROR_NOACCESS;
}
inline Status CopyOut(void* callerDst, const void* src, std::size_t size) {
  return platform::CopyToCaller(callerDst, src, size) ? ERROR_SUCCESS : ERROR_NOACCESS;
}

// Every other access to an application's memory: a fault ends the export through the fault
// barrier (1359) instead of crashing the process.
inline void ReadCallerBytes(void* dst, const void* callerSrc, std::size_t size) {
  if (!platform::CopyFromCaller(dst, callerSrc, size)) throw CallerMemoryFault{};
}
inline void WriteCallerBytes(void* callerDst, const void* src, std::size_t size) {
  if (!platform::CopyToCaller(callerDst, src, size)) throw CallerMemoryFault{};
}
template <class T>
T ReadCaller(const T* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  ReadCallerBytes(&value, p, sizeof value);
  return value;
}
template <class T>
void WriteCaller(T* p, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  WriteCallerBytes(p, &value, sizeof value);
}

// A zero-terminated string in an application's memory; empty for a null pointer. It is read
// block by block within 4 KiB-aligned blocks, so no read reaches into a page beyond the
// terminator. A fault ends the export through the fault barrier, as ReadCallerBytes.
inline std::string ReadCallerString(const char* text) {
  std::string s;
  if (text == nullptr) return s;
  constexpr std::size_t kBlock = 4096;
  char block[kBlock];
  for (const char* at = text;;) {
    const std::size_t n = kBlock - reinterpret_cast<std::uintptr_t>(at) % kBlock;
    ReadCallerBytes(block, at, n);
    if (const void* end = std::memchr(block, '\0', n)) {
      s.append(block, static_cast<const char*>(end) - block);
      return s;
    }
    s.append(block, n);
    at += n;
  }
}

// Runs an export's body after the load-time work, inside the fault barrier: an exception of any
// kind (a failed allocation, a fault on an application's pointer) ends the export with 1359.
template <class Body>
Status Entry(Body&& body) noexcept {
  try {
    EnsureLoaded();
    return body();
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// The fault barrier of the exports that answer a slot, a mask or a count instead of a status and
// report through the thread's last-error value: an exception ends the export with the value
// `onFault` holds at that moment (a count answers what it had reached) and the last-error
// value 1359.
template <class Body>
uint32_t EntryReportingLastError(const uint32_t& onFault, Body&& body) noexcept {
  try {
    EnsureLoaded();
    return body();
  } catch (...) {
    platform::SetLastErrorValue(ERROR_INTERNAL_ERROR);
    return onFault;
  }
}

}  // namespace vortaq
