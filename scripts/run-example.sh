#!/usr/bin/env bash
# Installs what is missing, builds the library and the example program natively (Linux, where
# the library runs over the simulated USB bus) and runs the example against simulated boards:
# by default a CyUSB board and a WinUSB board of another product. Run as root on Debian.
#   scripts/run-example.sh                       the default boards
#   VORTAQ_SIM_BOARDS=8020:cyusb scripts/run-example.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/linux >/dev/null
cmake --build build/linux -j "$(nproc)" --target list_boards >/dev/null
export VORTAQ_SIM_BOARDS="${VORTAQ_SIM_BOARDS:-8001:cyusb:1234ABCD,8040:winusb:5678}"
echo "simulated boards: $VORTAQ_SIM_BOARDS"
exec build/linux/examples/list_boards
