// The continuous-acquisition figures of the benchmark program.
#pragma once

namespace vortaq::bench {

// Streams through the simulated bus and prints: the sustained throughput unpaced with 64 KiB
// buffers, with a callback that checks every sample, against a single-thread baseline that
// makes and checks the same bytes without the library; for buffers of 16 KiB, 64 KiB, 256 KiB
// and 1 MiB, the CPU time the process uses while the board is paced at the USB 2.0 high-speed
// bulk limit, with the library's, the simulated board's and the checker's shares; and for
// every run the samples lost, duplicated, reordered or unplaced, and the bytes delivered
// against those produced. `quick`: shorter runs. False when what was delivered is not what the
// board produced, in order (never on a time).
bool RunContinuousFigures(bool quick);

}  // namespace vortaq::bench
