#include "core/entry.h"

#include <mutex>

#include "core/discovery.h"
#include "core/transport.h"

namespace vortaq {

void EnsureLoaded() {
  static std::once_flag loaded;
  // A failure inside (an exception) leaves the flag unset, so the next call tries again.
  std::call_once(loaded, [] {
    LoadWinUSB();
    ScanDevices();
  });
}

}  // namespace vortaq
