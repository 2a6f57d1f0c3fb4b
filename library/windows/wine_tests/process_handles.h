// The handles the process holds, as the system lists them: for the tests that check that what the
// library opens is given back.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace vortaq::wine {

// The process's open handles, from the system's list of every process's handles.
inline std::vector<HANDLE> ProcessHandles() {
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  struct Entry {
    void* object;
    ULONG_PTR process;
    ULONG_PTR handle;
    ULONG access;
    USHORT backTrace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  using Query = NTSTATUS(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  std::vector<ULONG_PTR> buffer(1 << 20);
  ULONG size = 0;
  const NTSTATUS status = query(kSystemExtendedHandleInformation, buffer.data(),
                                static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), &size);
  EXPECT_EQ(status, 0) << "the system's list of handles could not be read";
  std::vector<HANDLE> mine;
  if (status != 0) return mine;
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  for (ULONG_PTR i = 0; i < table->count; ++i)
    if (table->entries[i].process == ::GetCurrentProcessId())
      mine.push_back(reinterpret_cast<HANDLE>(table->entries[i].handle));
  return mine;
}

inline std::size_t OpenHandles() { return ProcessHandles().size(); }

// The process's handles of threads other than the calling one.
inline std::size_t OtherThreadsHandles() {
  std::size_t count = 0;
  for (HANDLE handle : ProcessHandles()) {
    const DWORD thread = ::GetThreadId(handle);
    count += thread != 0 && thread != ::GetCurrentThreadId() ? 1 : 0;
  }
  return count;
}

}  // namespace vortaq::wine
