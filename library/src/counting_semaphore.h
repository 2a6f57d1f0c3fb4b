// A counting semaphore for the library's workers: the queues of the streaming families count
// their entries with one, and a wake-up with a maximum count of 1 tells a waiting reader that
// something changed since it last looked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace vortaq {

class CountingSemaphore {
 public:
  // A release never raises the count above `maximum`; what goes beyond it is dropped.
  explicit CountingSemaphore(uint64_t initial = 0, uint64_t maximum = std::numeric_limits<uint64_t>::max())
      : count_(initial < maximum ? initial : maximum), maximum_(maximum) {}
  CountingSemaphore(const CountingSemaphore&) = delete;
  CountingSemaphore& operator=(const CountingSemaphore&) = delete;

  void Release(uint64_t count = 1) {
    if (count == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count_ = count < maximum_ - count_ ? count_ + count : maximum_;
    }
    available_.notify_all();
  }

  // Waits without a limit for a count and takes it.
  void Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }

  // Takes a count when there is one, without waiting.
  bool TryAcquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return false;
    --count_;
    return true;
  }

  // Waits at most until `deadline` for a count; true when one was taken.
  template <class Clock, class Duration>
  bool TryAcquireUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!available_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;  // guards count_; taken alone
  std::condition_variable available_;
  uint64_t count_;
  const uint64_t maximum_;
};

}  // namespace vortaq
