// The continuous-acquisition figures of the benchmark program.
#pragma once

namespace vortaq::bench {

// Streams through the simulated bus and prints: the sustained throughput unpaced with 64 KiB
// buffers, with a callback that checks every sample, against a single-thread baseline that
// makes and checks the same words in one reused buffer without the library; for buffers of
// 16 KiB, 64 KiB, 256 KiB and 1 MiB, the CPU time the process uses while the board is paced at
// the USB 2.0 high-speed bulk limit, in parts (the library's, the waits inside the simulated
// transfers, the simulated board's own work, the checker's), as shares of one core and as time a
// buffer, beside the floor of the design measured at the same time (two bare threads that wait
// for each buffer as it falls due and hand it over), with the library's part (its threads and
// their waits) and the process's as ratios to the floor; each target's figure, met or missed;
// and for every run the samples lost, duplicated, reordered or unplaced, and the bytes delivered
// against those produced. `quick`: shorter runs. False when what was delivered is not what the
// board produced, in order (never on a time).
bool RunContinuousFigures(bool quick);

}  // namespace vortaq::bench
