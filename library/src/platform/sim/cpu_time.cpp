// The processor time of work done buffer by buffer (sim.h): the benchmark's meters of the
// simulated boards' bulk transfers and of its own checker.
#include <algorithm>
#include <cstdint>
#include <ctime>

#include "platform/sim/sim.h"

namespace vortaq::sim {

namespace {

int64_t ThreadCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

uint32_t MeasuredOneIn(uint32_t bytes) { return std::clamp<uint32_t>((2u << 20) / std::max<uint32_t>(bytes, 1), 1, 128); }

ThreadCpuSpan::ThreadCpuSpan() {
  const int64_t first = ThreadCpuNanoseconds();
  start_ = ThreadCpuNanoseconds();
  reading_ = start_ - first;
}

std::chrono::nanoseconds ThreadCpuSpan::Elapsed(uint32_t inner) const {
  const int64_t elapsed = ThreadCpuNanoseconds() - start_ - reading_ * (1 + int64_t{inner});
  return std::chrono::nanoseconds(std::max<int64_t>(elapsed, 0));
}

}  // namespace vortaq::sim
