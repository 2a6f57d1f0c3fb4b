// The platform seam's view of the calling thread and the process's memory on Windows: the
// last-error value, the thread's identity and priority, and the guarded copies of caller memory.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace vortaq::platform {

using win32::LastErrorKeeper;

// ---- thread ---------------------------------------------------------------------------

uint32_t GetLastErrorValue() { return ::GetLastError(); }

void SetLastErrorValue(uint32_t error) { ::SetLastError(error); }

uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

namespace {
std::atomic<void (*)()> g_threadEndHook{nullptr};
// Set on each thread that asked for the hook, so that a thread's end costs the threads that
// never did nothing.
const ThreadWord& ThreadEndWanted() {
  static const ThreadWord word;
  return word;
}
}  // namespace

bool RunAtThreadEnd(void (*hook)()) {
  try {
    ThreadEndWanted().Set(1);
  } catch (...) {
    LastErrorKeeper keep;
    keep.Fail(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  g_threadEndHook.store(hook);
  return true;
}

void win32::ThreadEnds() {
  void (*hook)() = g_threadEndHook.load();
  // The hook is set only once the word was made.
  if (hook == nullptr || ThreadEndWanted().Get() == 0) return;
  ThreadEndWanted().Set(0);
  hook();
}

bool ThreadWord::NewSlot(uintptr_t& slot) {
  slot = ::TlsAlloc();
  return slot != TLS_OUT_OF_INDEXES;
}

uintptr_t ThreadWord::ReadSlot(uintptr_t slot) {
  LastErrorKeeper keep;  // TlsGetValue clears the last-error value
  return reinterpret_cast<uintptr_t>(::TlsGetValue(static_cast<DWORD>(slot)));
}

void ThreadWord::WriteSlot(uintptr_t slot, uintptr_t value) {
  LastErrorKeeper keep;
  ::TlsSetValue(static_cast<DWORD>(slot), reinterpret_cast<void*>(value));
}

void SetCurrentThreadTimeCritical() {
  LastErrorKeeper keep;
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

namespace {

struct ThreadStart {
  Thread::Entry entry;
  void* arg;
  HMODULE module;  // the hold on the module taken for the thread
};

// A thread of the library runs its entry, then lets go of the module it ran in and ends in one
// call of the system's. When an application has unloaded the library meanwhile, this thread held
// the module's last reference: the module is unloaded inside that call, and the thread never
// returns into its code.
DWORD WINAPI RunThenLetGoOfModule(void* parameter) {
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  start.entry(start.arg);
  ::FreeLibraryAndExitThread(start.module, 0);
}

}  // namespace

bool Thread::Start(Entry entry, void* arg) {
  // A reference to the module that holds this code (the library; a test program that links the
  // platform files itself holds its own): taken here, on the starting thread, which runs the
  // module's code and so has it loaded.
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&RunThenLetGoOfModule)), &module))
    return false;
  auto* start = new (std::nothrow) ThreadStart{entry, arg, module};
  HANDLE thread = start != nullptr ? ::CreateThread(nullptr, 0, RunThenLetGoOfModule, start, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    LastErrorKeeper keep;
    keep.Fail(start != nullptr ? ::GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
    delete start;
    ::FreeLibrary(module);
    return false;
  }
  native_ = thread;
  return true;
}

void Thread::Join() {
  LastErrorKeeper keep;
  HANDLE thread = native_;
  native_ = nullptr;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}

void Thread::Detach() {
  LastErrorKeeper keep;
  ::CloseHandle(native_);
  native_ = nullptr;
}

// By the time a DLL hears that the process ends, the system has ended every other thread: there
// is nothing left to stop, and a stop would wait for transfers that can no longer finish.
void AtProcessExit(void (*)()) {}

// ---- caller memory --------------------------------------------------------------------

// ReadProcessMemory and WriteProcessMemory alone are not enough: on the own process
// WriteProcessMemory lifts the protection of executable pages and writes into code, and either
// call consumes a stack guard page.
bool win32::RangeAccessible(const void* p, std::size_t size, bool write) {
  auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = at + size;
  if (end < at) return false;
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  constexpr DWORD kWritable =
      PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) return false;
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    if ((info.Protect & (write ? kWritable : kReadable)) == 0) return false;
    at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  return true;
}

namespace {

// Both copies go through the system's process-memory calls, which report a fault instead of
// raising it, also when another thread unmaps the caller's memory after the range test.
template <typename Copy>
bool GuardedCopy(const void* caller, std::size_t size, bool write, Copy copy) {
  if (size == 0) return true;
  LastErrorKeeper keep;
  SIZE_T done = 0;
  if (win32::RangeAccessible(caller, size, write) && copy(&done) && done == size) return true;
  keep.Fail(ERROR_NOACCESS);
  return false;
}

}  // namespace

bool CopyFromCaller(void* dst, const void* callerSrc, std::size_t size) {
  return GuardedCopy(callerSrc, size, false, [&](SIZE_T* done) {
    return ::ReadProcessMemory(::GetCurrentProcess(), callerSrc, dst, size, done) != FALSE;
  });
}

bool CopyToCaller(void* callerDst, const void* src, std::size_t size) {
  return GuardedCopy(callerDst, size, true, [&](SIZE_T* done) {
    return ::WriteProcessMemory(::GetCurrentProcess(), callerDst, src, size, done) != FALSE;
  });
}

}  // namespace vortaq::platform
