#include "platform/sim/sim.h"

namespace vortaq::sim {

void InstallDigitalStream(Board& board) { (void)board; }

}  // namespace vortaq::sim
