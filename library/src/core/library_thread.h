// The thread of one of the library's workers: started once by the worker's owner, ended by the
// worker's own stop, and joined by whoever ends the worker (End, Abort, a stream's close, a close
// or reload of the slot, the exit hook), as often and from as many threads as they come.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/device_table.h"
#include "platform/platform.h"

namespace vortaq {

class LibraryThread {
 public:
  LibraryThread() = default;
  // Joins the thread; on the thread itself (its worker's last share let go there) it is left to
  // end by itself.
  ~LibraryThread();
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;

  // Runs `body` on a new thread pinned to `pin` (RunLibraryThread). Called once. Throws
  // std::system_error when no thread can be made.
  void Start(const WorkerPin& pin, std::function<void()> body);

  // Returns once the thread has ended. Any number of threads may join at once and again: one
  // waits for the thread, the others for that wait. On the thread itself it returns at once: a
  // thread cannot wait for its own end.
  void Join();

  // Lets the thread end by itself: nobody waits for it any more. For a thread that is past the
  // code that uses what its owner is about to free.
  void Detach();

  // The calling thread is this one.
  bool OnItsThread() const { return id_.load(std::memory_order_acquire) == platform::CurrentThreadId(); }

 private:
  static void Run(void* self);

  WorkerPin pin_;
  std::function<void()> body_;
  std::atomic<uint32_t> id_{0};  // set by the thread as its first step; thread identifiers are never 0
  std::mutex joinMutex_;         // held while the thread is joined; taken alone
  platform::Thread thread_;      // under joinMutex_ once started
};

}  // namespace vortaq
