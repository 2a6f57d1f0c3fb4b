#!/usr/bin/env bash
# Runs the fuzz test of the library longer than CI does: builds the native library under
# AddressSanitizer and UndefinedBehaviorSanitizer (build/asan), or under ThreadSanitizer
# (build/tsan) with --tsan, and runs both fuzz cases: one caller while boards come and go, and
# several callers at once while another thread closes, reloads and rescans their slots; with
# more calls per caller.
#   scripts/fuzz.sh                   200000 calls per caller, a seed from the clock
#   scripts/fuzz.sh CALLS [SEED]      VORTAQ_FUZZ_SEED=SEED in a report reproduces a run
#   scripts/fuzz.sh --tsan [CALLS [SEED]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=asan sanitize=address,undefined
if [ "${1:-}" = --tsan ]; then
  build=tsan sanitize=thread
  shift
fi
calls=${1:-200000}
seed=${2:-$(date +%s)}
scripts/install-deps.sh
cmake -S . -B build/$build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTAQ_SANITIZE=$sanitize >/dev/null
cmake --build build/$build -j 3 --target fuzz_test >/dev/null
echo "fuzz ($build): $calls calls per caller, seed $seed"
export ASAN_OPTIONS=max_allocation_size_mb=256 VORTAQ_FUZZ_CALLS=$calls VORTAQ_FUZZ_SEED=$seed
exec build/$build/library/tests/fuzz/fuzz_test
