#include "platform/sim/sim.h"

namespace vortaq::sim {

void InstallMemories(Board& board) { (void)board; }

}  // namespace vortaq::sim
