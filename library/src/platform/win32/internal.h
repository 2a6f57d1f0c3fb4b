// What the Windows platform's own files share, and what the tests of the Windows seam and the
// stand-in WinUSB.dll of the Windows tests use of it. The library itself sees platform.h only.
#pragma once

#include <windows.h>

#include <cstddef>

namespace vortaq::platform::win32 {

// Keeps the thread's last-error value as it was when the scope began, unless the scope
// reports a failure of its own with Fail().
class LastErrorKeeper {
 public:
  LastErrorKeeper() : saved_(::GetLastError()) {}
  ~LastErrorKeeper() { ::SetLastError(saved_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;
  void Fail(DWORD error) { saved_ = error; }

 private:
  DWORD saved_;
};

// The thread-end hook of RunAtThreadEnd, for the thread whose detach notification the library's
// entry point received; nothing for a thread that never asked for it.
void ThreadEnds();

// True when every page of [p, p + size) is committed and can be read (and written, when
// `write`) by ordinary loads and stores.
bool RangeAccessible(const void* p, std::size_t size, bool write);

// How a DLL is loaded from the system folder alone.
enum class SystemFolderLoad {
  SearchFlag,    // LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32
  AbsolutePath,  // the system folder's path from GetSystemDirectoryW, in front of the name
};

// The way this system supports: the search flag exists with the secure-search update
// (KB2533623, which also brought AddDllDirectory to kernel32) and on every later Windows.
SystemFolderLoad SupportedSystemFolderLoad();

// Loads `name` from the system folder only, never by a search that could find a copy
// elsewhere. A system that refuses the search flag (error 87) gets the absolute path instead.
HMODULE LoadFromSystemFolder(const wchar_t* name, SystemFolderLoad how);

}  // namespace vortaq::platform::win32
