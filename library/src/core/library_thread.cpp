#include "core/library_thread.h"

#include <system_error>
#include <utility>

namespace vortaq {

LibraryThread::~LibraryThread() {
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (!thread_.Started()) return;
  if (OnItsThread())
    thread_.Detach();
  else
    thread_.Join();
}

void LibraryThread::Start(const WorkerPin& pin, std::function<void()> body) {
  pin_ = pin;
  body_ = std::move(body);
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (!thread_.Start(&LibraryThread::Run, this))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void LibraryThread::Run(void* self) {
  auto& thread = *static_cast<LibraryThread*>(self);
  thread.id_.store(platform::CurrentThreadId(), std::memory_order_release);
  RunLibraryThread(thread.pin_, thread.body_);
}

void LibraryThread::Join() {
  if (OnItsThread()) return;
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (thread_.Started()) thread_.Join();
}

void LibraryThread::Detach() {
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (thread_.Started()) thread_.Detach();
}

}  // namespace vortaq
