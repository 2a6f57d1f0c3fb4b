#!/usr/bin/env bash
# Builds the benchmark program natively (the library over the simulated bus) and runs it: the
# cost of immediate calls as ratios to one guarded one-byte copy, measured in the same run, and
# continuous acquisition's throughput and CPU share, each with the buffer size it used, the
# library's share against the floor of two bare threads measured beside it; each target's figure
# is marked met or missed.
#   scripts/bench.sh            a full run
#   scripts/bench.sh --short    a quick run, as CI makes it
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j 3 --target vortaq_bench >/dev/null
exec build/linux/bench/vortaq_bench "$@"
