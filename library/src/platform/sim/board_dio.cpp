#include "platform/sim/sim.h"

namespace vortaq::sim {

void InstallDigital(Board& board) { (void)board; }

}  // namespace vortaq::sim
