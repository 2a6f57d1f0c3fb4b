// The behaviour of each family of boards, installed on every board as it is plugged (after the
// base firmware). Each family lives in its own board_<family>.cpp with one entry point,
// Install<Family>(Board&), that registers its request handlers, pipe sources and sinks and
// state; it adds one declaration and one call here.
#include "platform/sim/sim.h"

namespace vortaq::sim {

void InstallFamilies(Board& board) {
  (void)board;
}

}  // namespace vortaq::sim
