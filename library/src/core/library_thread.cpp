#include "core/library_thread.h"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace vortaq {

namespace {

// The permits held, and whether new ones are refused. Each side writes its own and then reads
// the other's (sequentially consistent): either a call sees the refusal, or the exit hook sees
// its permit and waits for it.
std::atomic<uint32_t> g_permitsHeld{0};
std::atomic<bool> g_startsRefused{false};

// A test's pause between a permit's two steps (testing::PauseBetweenPermitSteps).
std::atomic<void (*)()> g_betweenPermitSteps{nullptr};

// The end state of the LibraryThread whose thread this is; 0 on the application's threads.
const platform::ThreadWord& CurrentThreadWord() {
  static const platform::ThreadWord word;
  return word;
}

}  // namespace

void LibraryThread::SetRunning(EndState& end, bool running) {
  {
    std::lock_guard<std::mutex> lock(end.mutex);
    end.running = running;
  }
  end.changed.notify_all();
}

ThreadStartPermit::ThreadStartPermit() {
  g_permitsHeld.fetch_add(1);
  if (const auto pause = g_betweenPermitSteps.load(std::memory_order_relaxed)) pause();
  granted_ = !g_startsRefused.load();
  if (!granted_ && g_permitsHeld.fetch_sub(1) == 1) g_permitsHeld.notify_all();
}

ThreadStartPermit::~ThreadStartPermit() {
  if (granted_ && g_permitsHeld.fetch_sub(1) == 1) g_permitsHeld.notify_all();
}

void LibraryThread::ProcessEnds() {
  g_startsRefused.store(true);
  try {
    if (auto* end = reinterpret_cast<EndState*>(static_cast<uintptr_t>(CurrentThreadWord().Get()))) {
      {
        std::lock_guard<std::mutex> lock(end->mutex);
        end->endsProcess = true;
      }
      end->changed.notify_all();
    }
  } catch (...) {
    // No library thread was ever started: the word was never made, and this is none of them.
  }
  for (uint32_t held = g_permitsHeld.load(); held != 0; held = g_permitsHeld.load()) g_permitsHeld.wait(held);
}

LibraryThread::~LibraryThread() {
  Join();
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (thread_.Started()) thread_.Detach();
}

void LibraryThread::Start(const ThreadStartPermit& permit, const WorkerPin& pin, std::function<void()> body) {
  if (!permit.Granted()) throw std::logic_error("a library thread started without a permit");
  (void)CurrentThreadWord();  // made here, where a failure is the starting call's
  pin_ = pin;
  body_ = std::move(body);
  std::lock_guard<std::mutex> lock(joinMutex_);
  SetRunning(*end_, true);
  if (!thread_.Start(&LibraryThread::Run, this)) {
    SetRunning(*end_, false);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

void LibraryThread::Run(void* self) {
  auto& thread = *static_cast<LibraryThread*>(self);
  // The object lives until the thread is joined, unless its owner is freed on this very thread;
  // from the body's end on, only what the thread holds itself is touched.
  const std::shared_ptr<EndState> end = thread.end_;
  thread.id_.store(platform::CurrentThreadId(), std::memory_order_release);
  CurrentThreadWord().Set(reinterpret_cast<uintptr_t>(end.get()));
  RunLibraryThread(thread.pin_, thread.body_);
  CurrentThreadWord().Set(0);
  SetRunning(*end, false);
}

void LibraryThread::Join() {
  if (OnItsThread()) return;
  {
    std::unique_lock<std::mutex> lock(end_->mutex);
    end_->changed.wait(lock, [this] { return !end_->running || end_->endsProcess; });
    if (end_->running) return;  // it runs the process's exit, which it never returns from
  }
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (thread_.Started()) thread_.Join();
}

void LibraryThread::Detach() {
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (thread_.Started()) thread_.Detach();
}

namespace testing {
void PauseBetweenPermitSteps(void (*pause)()) { g_betweenPermitSteps.store(pause, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace vortaq
