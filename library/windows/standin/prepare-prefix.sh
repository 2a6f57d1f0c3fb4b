#!/usr/bin/env bash
# Prepares a throw-away wine prefix in which VORTAQ.dll finds simulated boards:
#
#   prepare-prefix.sh PREFIX STANDIN_DLL DRIVER_SYS REGISTER_EXE RUNTIME_DLL... -- BOARD_LIST...
#
# PREFIX is removed and made anew. The stand-in WinUSB.dll and the C++ run-time DLLs it and the
# test programs share go into its system folder; programs run in it with WINEDLLOVERRIDES
# containing "winusb=n", so that the library loads the stand-in instead of wine's own WinUSB.
# Each BOARD_LIST (the form of VORTAQ_SIM_BOARDS) has its boards' device interfaces registered
# by REGISTER_EXE. The stand-in board driver DRIVER_SYS is installed last, with a device for each
# board's path.
#
# The prefix is left with one session running, its driver started: the wine server persists, so
# every test program joins that session instead of beginning and ending one of its own (where
# the driver would start anew each time). Stop it with `wineserver -k` after the tests.
set -euo pipefail

prefix=$1 standin=$2 driver=$3 register=$4
shift 4
dlls=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do dlls+=("$1"); shift; done
[ $# -gt 0 ] && shift

case $prefix in
  /*/*) ;;
  *) echo "prepare-prefix.sh: PREFIX must be an absolute path below /, not '$prefix'" >&2; exit 2 ;;
esac

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winusb=n"
system=$prefix/drive_c/windows/system32
# The session's own processes keep the output of the program that begins it: not the caller's.
log=$prefix/start-driver.log

# Makes the prefix anew and begins its session. Says which step failed, with what wine said.
prepare() {
  wineserver -k >/dev/null 2>&1 || true  # the server of an earlier run of this prefix
  rm -rf "$prefix"
  local boot
  boot=$(mktemp)
  if ! wineboot -i >"$boot" 2>&1; then
    echo "prepare-prefix.sh: wineboot -i failed:" >&2
    cat "$boot" >&2
    rm -f "$boot"
    return 1
  fi
  rm -f "$boot"

  cp "$standin" "${dlls[@]}" "$system/" || return 1
  cp "$driver" "$system/drivers/" || return 1

  local list
  for list in "$@"; do
    VORTAQ_SIM_BOARDS=$list wine "$register" >/dev/null ||
      { echo "prepare-prefix.sh: registering the boards $list failed" >&2; return 1; }
  done

  wine "$register" --install-driver "C:\\windows\\system32\\drivers\\$(basename "$driver")" ||
    { echo "prepare-prefix.sh: installing the driver failed" >&2; return 1; }
  wineserver -w

  wineserver -p </dev/null >/dev/null 2>&1
  if ! wine "$register" --start-driver </dev/null >"$log" 2>&1; then
    echo "prepare-prefix.sh: starting the driver failed:" >&2
    cat "$log" >&2
    return 1
  fi
}

# The preparation has been seen to fail, rarely and without a word, beside the other wine tests:
# once more from scratch, so that one such failure does not cost every test that needs the prefix.
prepare "$@" || { echo "prepare-prefix.sh: trying once more" >&2; prepare "$@"; }
