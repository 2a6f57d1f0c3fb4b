// VORTAQ.dll as a host that loads it on demand has it (a plug-in host, a script through a
// foreign-function interface, a test runner): loaded by name, each function looked up by its
// name, unloaded again. For the programs that load the library themselves and do not link it.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "eventually.h"
#include "process_handles.h"
#include "vortaq.h"

namespace vortaq::wine {

class LoadedLibrary {
 public:
  LoadedLibrary() : module_(::LoadLibraryW(L"VORTAQ.dll")) {
    if (module_ == nullptr) ADD_FAILURE() << "LoadLibrary failed with " << ::GetLastError();
  }
  // Unloads it: the library must then be gone from the process.
  ~LoadedLibrary() {
    if (module_ == nullptr) return;
    EXPECT_TRUE(::FreeLibrary(module_));
    EXPECT_EQ(::GetModuleHandleW(L"VORTAQ.dll"), nullptr) << "FreeLibrary left the library loaded";
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  explicit operator bool() const { return module_ != nullptr; }
  HMODULE Module() const { return module_; }

  // Unloads it while library threads still run: it stays loaded, the same module, until they have
  // ended.
  void UnloadWhileThreadsRun() {
    HMODULE module = module_;
    module_ = nullptr;
    EXPECT_TRUE(::FreeLibrary(module));
    EXPECT_EQ(::GetModuleHandleW(L"VORTAQ.dll"), module) << "the library was unloaded under its threads";
  }
  // Unloads it while a library thread may be ending by itself: it is gone once that thread is.
  void UnloadAsThreadsEnd() {
    HMODULE module = module_;
    module_ = nullptr;
    EXPECT_TRUE(::FreeLibrary(module));
    EXPECT_TRUE(Eventually([] { return ::GetModuleHandleW(L"VORTAQ.dll") == nullptr; }))
        << "the library stayed loaded after its threads ended";
  }

  // The export `name`, of the type of the header's declaration: Get<decltype(GetDevices)>(...).
  template <class Function>
  Function* Get(const char* name) const {
    FARPROC proc = module_ != nullptr ? ::GetProcAddress(module_, name) : nullptr;
    if (proc == nullptr) ADD_FAILURE() << name << " is not exported";
    return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(proc));
  }

  // The product in a slot, or 0 when the slot answers with a status instead. On an unbound slot
  // QueryDeviceInfo scans; on a bound one it opens the board (with transfers to it).
  uint32_t ProductIn(uint32_t slot) const {
    uint32_t pid = 0;
    const auto query = Get<decltype(QueryDeviceInfo)>("QueryDeviceInfo");
    return query != nullptr && query(slot, &pid, nullptr, nullptr, nullptr, nullptr) == 0 ? pid : 0;
  }
  // The slot of the board with this product; VORTAQ_MAX_DEVICES when none has it.
  uint32_t SlotOf(uint16_t pid) const {
    for (uint32_t slot = 0; slot < VORTAQ_MAX_DEVICES; ++slot)
      if (ProductIn(slot) == pid) return slot;
    return VORTAQ_MAX_DEVICES;
  }

 private:
  HMODULE module_;
};

}  // namespace vortaq::wine
