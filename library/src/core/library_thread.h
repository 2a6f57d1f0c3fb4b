// The thread of one of the library's workers: started once by the worker's owner, ended by the
// worker's own stop, and joined by whoever ends the worker (End, Abort, a stream's close, a close
// or reload of the slot, the exit hook), as often and from as many threads as they come.
//
// Also what the end of the process (Linux: exit, or a return from main) needs of every library
// thread: no thread starts once it has begun, and nobody waits for the thread that runs it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/device_table.h"
#include "platform/platform.h"

namespace vortaq {

// A call that starts library threads holds a permit from before it starts the first of them
// until they are stored in the slot, where a stop finds them (or until it has given up). Once
// the process has begun to end, no permit is granted: the call answers ERROR_OPERATION_ABORTED
// and starts nothing. The exit hook waits for the permits held, so that it finds every thread
// started before it began.
//
// A permit is made in two steps, each one atomic: it is counted, then it reads the refusal; the
// hook stores the refusal, then reads the count. In this order a permit that finds no refusal was
// already counted when the hook read the count, and the hook waits for it. Read before it is
// counted, the refusal could be read just before the hook stores it and the count just after the
// hook read it: the permit granted, and its thread started once the hook has stopped the workers.
class ThreadStartPermit {
 public:
  ThreadStartPermit();
  ~ThreadStartPermit();
  ThreadStartPermit(const ThreadStartPermit&) = delete;
  ThreadStartPermit& operator=(const ThreadStartPermit&) = delete;

  bool Granted() const { return granted_; }

 private:
  bool granted_ = false;
};

class LibraryThread {
 public:
  LibraryThread() = default;
  // Joins the thread; on the thread itself (its worker's last share let go there), or when the
  // thread runs the process's exit, it is left to end by itself.
  ~LibraryThread();
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;

  // Runs `body` on a new thread pinned to `pin` (RunLibraryThread). Called once, by a caller that
  // holds a granted permit. Throws std::system_error when no thread can be made.
  void Start(const ThreadStartPermit& permit, const WorkerPin& pin, std::function<void()> body);

  // Returns once the thread has ended. Any number of threads may join at once and again: one
  // waits for the thread, the others for that wait. It returns at once on the thread itself (a
  // thread cannot wait for its own end), and as soon as the thread turns out to run the process's
  // exit (a callback that called exit): that thread never comes back, and whoever waited for it
  // would wait for good, the exit among them when it waits for the joiner.
  void Join();

  // Lets the thread end by itself: nobody waits for it any more. For a thread that is past the
  // code that uses what its owner is about to free.
  void Detach();

  // The calling thread is this one.
  bool OnItsThread() const { return id_.load(std::memory_order_acquire) == platform::CurrentThreadId(); }

  // The process has begun to end, on the calling thread (the exit hook): no permit is granted
  // from now on, and when the calling thread is a library thread, the joins of it return. Returns
  // once no permit is held any more.
  static void ProcessEnds();

 private:
  struct EndState;
  static void Run(void* self);
  static void SetRunning(EndState& end, bool running);

  WorkerPin pin_;
  std::function<void()> body_;
  std::atomic<uint32_t> id_{0};  // set by the thread as its first step; thread identifiers are never 0
  std::mutex joinMutex_;         // held while the thread is joined; taken alone
  platform::Thread thread_;      // under joinMutex_ once started
  // Whether the thread still runs, shared with the thread, which may outlive this object when its
  // owner was freed on it.
  struct EndState {
    std::mutex mutex;  // guards the two flags; taken alone
    std::condition_variable changed;
    bool running = false;      // started, and not yet past its body
    bool endsProcess = false;  // runs the process's exit, which it never returns from
  };
  const std::shared_ptr<EndState> end_ = std::make_shared<EndState>();
};

namespace testing {
// Has `pause` run on the thread that makes a permit, between its two steps (counted, the refusal
// not yet read), until it is set back to nullptr: a test holds a start there while the process
// ends. Tests only; otherwise the permit reads one null pointer.
void PauseBetweenPermitSteps(void (*pause)());
}  // namespace testing

}  // namespace vortaq
