// VORTAQ.dll's entry point, around the C run time's: what the library gives back when its
// application unloads it (FreeLibrary), so that a process can load and unload it without limit.
//
// Hosts that load the library on demand (a plug-in host, a script through a foreign-function
// interface, a test runner) load and unload it many times in one process. Each load is a fresh
// copy of the module, so whatever an unloaded copy still held is lost to the process for good:
// - the boards' handles: a WinUSB board's file is opened exclusively, and the next load would
//   not find the board. They are given back before the run time destroys the device table.
// - the system's thread slots (TlsAlloc), of which a process has about a thousand: the library's
//   per-thread values take some, and so does the threading run time linked into the module
//   (winpthreads keeps one for its own thread records and never frees it). Every slot taken by
//   code in the module is recorded here, through the link's wrapping of the module's calls of
//   TlsAlloc and TlsFree (win32.cmake), and those still held are freed once the run time has
//   finished with the module, at the very end of the unload.
// - the threading run time's record of the thread that unloads (see EndUnloadingThreadForModule).
// At the end of the process (lpReserved not null) nothing is given back: the system takes it all.
#include <windows.h>

#include <atomic>
#include <cstddef>

#include "core/unload.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

// The link's names of a call's import-table entry once wrapped: `kind` (wrap or real) joined to
// the entry's name, behind the build's symbol prefix (none on x86_64, "_" on i686).
#if defined(_WIN64)
#define VQ_WRAPPED(kind, name, argBytes) "__" #kind "___imp_" #name
#else
#define VQ_WRAPPED(kind, name, argBytes) "___" #kind "__imp__" #name "@" #argBytes
#endif

extern "C" {

using TlsAllocCall = DWORD(WINAPI*)();
using TlsFreeCall = BOOL(WINAPI*)(DWORD);

// The import table's entries of the two calls (the link's name for them after the wrapping).
extern TlsAllocCall systemTlsAlloc __asm__(VQ_WRAPPED(real, TlsAlloc, 0));
extern TlsFreeCall systemTlsFree __asm__(VQ_WRAPPED(real, TlsFree, 4));

// The C run time's entry point, which initialises the run time and the static objects at a load
// and destroys them at an unload.
BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

// The module's thread-storage directory, whose callbacks are the run time's notifications of
// threads that start and end.
extern const IMAGE_TLS_DIRECTORY _tls_used;

}  // extern "C"

namespace {

// The thread slots the module holds, each as its index + 1 (0: an empty entry). All zero before
// any code of the module runs, so that the run time's first slot is recorded too. A slot taken
// while every entry is in use is not recorded, and stays taken after an unload.
constexpr std::size_t kRecordedSlots = 64;
std::atomic<DWORD> heldSlots[kRecordedSlots];

void RecordSlot(DWORD index) {
  for (std::atomic<DWORD>& entry : heldSlots) {
    DWORD empty = 0;
    if (entry.compare_exchange_strong(empty, index + 1)) return;
  }
}

void ForgetSlot(DWORD index) {
  for (std::atomic<DWORD>& entry : heldSlots) {
    DWORD held = index + 1;
    if (entry.compare_exchange_strong(held, 0)) return;
  }
}

void FreeHeldSlots() {
  for (std::atomic<DWORD>& entry : heldSlots)
    if (const DWORD held = entry.exchange(0); held != 0) systemTlsFree(held - 1);
}

DWORD WINAPI RecordingTlsAlloc() {
  const DWORD index = systemTlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) RecordSlot(index);
  return index;
}

BOOL WINAPI RecordingTlsFree(DWORD index) {
  // Forgotten first: once freed, the index may be another module's at once.
  ForgetSlot(index);
  return systemTlsFree(index);
}

// The threading run time keeps a record of every thread that called into the module (memory, an
// event and a handle of the thread), given back when the system tells the module that the thread
// ends; but the system tells only the modules still loaded then. The unloading thread, the one a
// host that loads on demand calls from, is told here as at its end. Other threads' records stay.
void EndUnloadingThreadForModule(HANDLE module) {
  auto callback = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(_tls_used.AddressOfCallBacks);
  for (; callback != nullptr && *callback != nullptr; ++callback) (*callback)(module, DLL_THREAD_DETACH, nullptr);
}

// Whether the run time's start-up succeeded, so that the device table exists.
bool started = false;

// Set for the unload by the application, before the run time destroys the static objects.
std::atomic<bool> unloading{false};

}  // namespace

bool vortaq::platform::ModuleUnloading() { return unloading.load(); }

// WinUSB.dll stays loaded (LoadWinUsbApi), and the system holds nothing else for the library.
void vortaq::platform::ReleaseAtUnload() {}

extern "C" {

// What the module's calls of TlsAlloc and TlsFree go through.
[[gnu::used]] TlsAllocCall wrappedTlsAlloc __asm__(VQ_WRAPPED(wrap, TlsAlloc, 0)) = RecordingTlsAlloc;
[[gnu::used]] TlsFreeCall wrappedTlsFree __asm__(VQ_WRAPPED(wrap, TlsFree, 4)) = RecordingTlsFree;

// The module's entry point (win32.cmake). Runs under the loader's lock.
BOOL WINAPI VortaqDllEntry(HANDLE module, DWORD reason, LPVOID reserved) {
  const bool unloadedByApplication = reason == DLL_PROCESS_DETACH && reserved == nullptr;
  // Before the run time destroys the device table.
  if (unloadedByApplication) unloading.store(true);
  if (unloadedByApplication && started) vortaq::GiveBoardsBackAtUnload();
  // An application's thread that ends gives back what it holds of the boards (a CyUSB board's
  // handle of its own), while the run time still knows the thread.
  if (reason == DLL_THREAD_DETACH && started) vortaq::platform::win32::ThreadEnds();
  const BOOL result = DllMainCRTStartup(module, reason, reserved);
  if (reason == DLL_PROCESS_ATTACH) started = result != FALSE;
  // Once the run time has finished with the module; also after a start-up that failed, which
  // the system follows with this unload. The thread's record needs the run time's slot.
  if (unloadedByApplication) {
    EndUnloadingThreadForModule(module);
    FreeHeldSlots();
  }
  return result;
}

}  // extern "C"
