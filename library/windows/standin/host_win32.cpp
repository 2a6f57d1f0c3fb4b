// What the simulated bus asks of its host, on Windows: the last-error value of a failed call and
// the kernel's probe of a caller's buffer before a transfer.
#include "platform/platform.h"
#include "platform/sim/internal.h"
#include "platform/win32/internal.h"

namespace vortaq::sim {

bool Fail(uint32_t error) {
  if (error != 0) platform::SetLastErrorValue(error);
  return false;
}

bool ProbeCallerWritable(void* p, std::size_t size) {
  return size == 0 || platform::win32::RangeAccessible(p, size, true);
}

bool ProbeCallerReadable(const void* p, std::size_t size) {
  return size == 0 || platform::win32::RangeAccessible(p, size, false);
}

}  // namespace vortaq::sim
