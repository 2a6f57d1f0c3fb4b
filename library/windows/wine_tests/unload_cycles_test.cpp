// VORTAQ.dll loaded and unloaded many times in one process, with transfers to a board in each
// load (a CyUSB board, which a library that kept its handles still found in the next load):
// every cycle gives back the system's thread slots it took (the library's per-thread values
// and the threading run time's own) and the handles it opened (the run time's record of the
// calling thread among them), so that a process can cycle without limit. A process has about a
// thousand thread slots; a library that kept three per cycle ended the process in the first call
// of a load a few hundred cycles on.
#include <windows.h>

#include <vector>

#include "loaded_library.h"
#include "platform/sim/sim.h"
#include "standin/standin.h"

namespace vortaq::wine {
namespace {

// More cycles than the thread slots of a process would allow if each kept one; each takes a few
// tens of milliseconds under wine.
constexpr int kCycles = 400;
constexpr int kCheckEvery = 50;

// The process's free thread slots, counted by taking every one and giving them back.
std::size_t FreeThreadSlots() {
  std::vector<DWORD> taken;
  taken.reserve(4096);
  for (DWORD index; (index = ::TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(index);
  for (DWORD index : taken) ::TlsFree(index);
  return taken.size();
}

// One load whose scan binds and opens the board: the mask of the slots whose board opened. The
// board stays open until the unload.
uint32_t LoadOpenAndUnload() {
  LoadedLibrary library;
  return library ? library.Get<decltype(GetDevices)>("GetDevices")() : 0;
}

TEST(UnloadCycles, ACycleWithTransfersGivesBackEveryThreadSlotAndHandleItTook) {
  sim::Bus::Get().SetReadTimeoutMs(20000);  // a reply that never comes fails the transfer
  ASSERT_TRUE(sim::standin::ServeBoards()) << "the stand-in board driver is not running";
  // What the program's own run time and the stand-in WinUSB.dll take once, at their first use.
  ASSERT_EQ(LoadOpenAndUnload(), 0x1u);
  const std::size_t slots = FreeThreadSlots();
  const std::size_t handles = OpenHandles();
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    ASSERT_EQ(LoadOpenAndUnload(), 0x1u) << "cycle " << cycle;
    if (cycle % kCheckEvery == 0) {
      ASSERT_EQ(FreeThreadSlots(), slots) << "free thread slots after " << cycle << " cycles";
      ASSERT_EQ(OpenHandles(), handles) << "open handles after " << cycle << " cycles";
    }
  }
}

}  // namespace
}  // namespace vortaq::wine
