#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test:
#   linux  - the library over the simulated bus, GoogleTest under CTest
#   asan   - the same with AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan   - the same with ThreadSanitizer
#   win64  - VORTAQ.dll, Trevlo.exe, uninstall.exe for x86_64; tests under wine64, export table check,
#            the family tests of VORTAQ.dll on simulated boards in a prefix of their own
#   win32  - the same for i686; built and export table checked (not run)
# Exits non-zero when any build or test fails; ends with each runner's summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh || exit 1
jobs=$(nproc)
B=${VORTAQ_BUILD_DIR:-$root/build}
mkdir -p "$B"
failed=0
summaries=()

# A throw-away Wine prefix and X display for the Windows tests.
wine_setup() {
  export WINEPREFIX="$B/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 90 120); do
      [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
      Xvfb :$n -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=:$n
      for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
      break
    done
  fi
}
cleanup() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1
  # The family tests' prefix, should their own last step not have run.
  [ -d "$B/win64/sim-prefix" ] && WINEPREFIX="$B/win64/sim-prefix" wineserver -k >/dev/null 2>&1
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" >/dev/null 2>&1
  true
}
trap cleanup EXIT

# config NAME CMAKE-ARGS... -- CTEST-ARGS...
config() {
  local name=$1; shift
  local cargs=() targs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do cargs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targs=("$@")
  local dir="$B/$name"
  echo "=== $name: configure and build"
  if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cargs[@]}" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed=1; summaries+=("$name: configure FAILED"); return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    grep -E -B2 -A8 'error|Error' "$dir.build.log" | head -150; failed=1; summaries+=("$name: build FAILED"); return
  fi
  echo "=== $name: test"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${targs[@]}" 2>&1 | tee "$dir.test.log" | grep -v -E '^ +[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' 
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || failed=1
  summaries+=("$name: $(grep -E 'tests passed|No tests were found' "$dir.test.log" | tail -1)")
}

config linux
config asan -DVORTAQ_SANITIZE=address,undefined
config tsan -DVORTAQ_SANITIZE=thread
wine_setup
config win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake"
config win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"

echo
echo "=== summary"
for s in "${summaries[@]}"; do echo "$s"; done
exit $failed
