// A bounded wait of the wine tests, for the programs with and without the boards fixture.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vortaq::wine {

// Polls `condition` until it holds or 20 s have passed; whether it held.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vortaq::wine
