#include "platform/sim/sim.h"

namespace vortaq::sim {

void InstallCounters(Board& board) { (void)board; }

}  // namespace vortaq::sim
