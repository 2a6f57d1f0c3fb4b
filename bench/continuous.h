// The continuous-acquisition figures of the benchmark program.
#pragma once

namespace vortaq::bench {

// Streams through the simulated bus and prints: the sustained throughput unpaced, with a
// callback that checks every sample, against a single-thread baseline that makes and checks
// the same bytes without the library; the samples lost, duplicated or reordered; and the CPU
// time the process uses while the board is paced at the USB 2.0 high-speed bulk limit.
// `quick`: shorter runs. False when any sample was lost, duplicated or reordered (never on a
// time).
bool RunContinuousFigures(bool quick);

}  // namespace vortaq::bench
