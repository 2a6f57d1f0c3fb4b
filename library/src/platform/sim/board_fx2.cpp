#include "platform/sim/sim.h"

namespace vortaq::sim {

void InstallFx2Loader(Board& board) { (void)board; }

}  // namespace vortaq::sim
