#include "core/entry.h"

#include <atomic>
#include <mutex>

#include "core/device_table.h"
#include "core/discovery.h"
#include "core/library_thread.h"
#include "core/transport.h"

namespace vortaq {

namespace {

// Set once the load-time work has finished. A mutex and a flag rather than std::call_once: with
// the posix thread model of the MinGW compilers a once-body that throws leaves the once-flag's
// lock taken, and every later call would block on it for good.
std::atomic<bool> loaded{false};
std::mutex loading;  // taken alone; held while the load-time work runs

// A program may end while an acquisition, a stream, a capture or the pulse-width monitor still
// runs: they stop before the process tears down what they use, and call the application no more
// (its own objects may already be gone). No thread starts from then on. Ends that other threads
// have under way are waited for, except where they wait for the thread that runs the exit: that
// one never comes back.
void StopWorkersAtExit() {
  EndCallbacks();
  LibraryThread::ProcessEnds();
  for (uint32_t slot = 0; slot < kMaxDevices; ++slot) StopWorkers(slot, WorkerStop::Exit);
}

// Whether the start of an acquisition has registered the exit hook again (once per load).
std::atomic<bool> g_hookAheadOfCallbacks{false};

}  // namespace

void StopWorkersAtExitBeforeTheApplicationsHandlers() {
  if (!g_hookAheadOfCallbacks.exchange(true)) platform::AtProcessExit(StopWorkersAtExit);
}

void EnsureLoaded() {
  if (loaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(loading);
  if (loaded.load(std::memory_order_relaxed)) return;
  // An exception leaves the flag unset: the export answers 1359 and the next call tries again.
  MakeThreadWords();
  LoadWinUSB();
  ScanDevices();
  // Registered after everything the start-up made, so that at exit the library's threads stop
  // before any of it goes.
  static bool stopsAtExit = false;  // under `loading`
  if (!stopsAtExit) platform::AtProcessExit(StopWorkersAtExit);
  stopsAtExit = true;
  loaded.store(true, std::memory_order_release);
}

}  // namespace vortaq
