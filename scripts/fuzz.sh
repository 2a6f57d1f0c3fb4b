#!/usr/bin/env bash
# Runs the fuzz test of the library longer than CI does: builds the native library under
# AddressSanitizer and UndefinedBehaviorSanitizer (build/asan) and runs both fuzz cases, one
# caller while boards come and go and several callers at once, with more calls per caller.
#   scripts/fuzz.sh                   200000 calls per caller, a seed from the clock
#   scripts/fuzz.sh CALLS [SEED]      VORTAQ_FUZZ_SEED=SEED in a report reproduces a run
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-200000}
seed=${2:-$(date +%s)}
scripts/install-deps.sh
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTAQ_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j 3 --target fuzz_test >/dev/null
echo "fuzz: $calls calls per caller, seed $seed"
export ASAN_OPTIONS=max_allocation_size_mb=256 VORTAQ_FUZZ_CALLS=$calls VORTAQ_FUZZ_SEED=$seed
exec build/asan/library/tests/fuzz/fuzz_test
