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
wineserver -k >/dev/null 2>&1 || true  # the server of an earlier run of this prefix
rm -rf "$prefix"
wineboot -i >/dev/null 2>&1

system=$prefix/drive_c/windows/system32
cp "$standin" "${dlls[@]}" "$system/"
cp "$driver" "$system/drivers/"

for list in "$@"; do
  VORTAQ_SIM_BOARDS=$list wine "$register" >/dev/null
done

wine "$register" --install-driver "C:\\windows\\system32\\drivers\\$(basename "$driver")"
wineserver -w

wineserver -p </dev/null >/dev/null 2>&1
# The session's own processes keep the output of the program that begins it: not the caller's.
log=$prefix/start-driver.log
if ! wine "$register" --start-driver </dev/null >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
