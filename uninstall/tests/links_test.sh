#!/usr/bin/env bash
# Lays links that point out of the trees the uninstaller walks -- inside a package folder, a
# Start-menu folder, a recorded driver folder and the fake Windows folder, a Start-menu folder
# that is itself a link, a folder reached through a link, a file link -- then runs the link
# test of uninstall_tests on them in the Wine prefix. Links can only be laid from the host side.
#   links_test.sh path/to/uninstall_tests.exe
set -euo pipefail
tests=$1
export WINEDEBUG=${WINEDEBUG:--all}

drive_c=$(winepath -u 'C:\' 2>/dev/null)
drive_c=${drive_c%/}
[ -d "$drive_c" ] || { echo "no drive C in the Wine prefix"; exit 1; }
name=links-$$-$RANDOM
R=$drive_c/vortaq-uninstall-test-$name
cleanup() { rm -rf "$R"; }
trap cleanup EXIT

mkdir -p "$R"/Outside/empty "$R"/Pkg "$R"/StartMenu/Programs/Pkg "$R"/Drivers/USB "$R"/FakeWin/System32
echo precious >"$R/Outside/precious.txt"
echo library >"$R/Outside/VORTAQ.DLL"
echo driver >"$R/Outside/ftdibus-target.sys"
echo library >"$R/FakeWin/System32/VORTAQ.DLL"
for link in Pkg/escape StartMenu/Programs/Pkg/escape Drivers/USB/escape FakeWin/System32/escape \
            StartMenu/Programs/LinkPkg Through; do
  ln -s "$R/Outside" "$R/$link"
done
ln -s "$R/Outside/ftdibus-target.sys" "$R/FakeWin/System32/ftdibus.sys"

log=$(mktemp)
status=0
VORTAQ_LINK_SANDBOX="C:\\vortaq-uninstall-test-$name" wine "$tests" --gtest_filter='Links*' >"$log" 2>&1 || status=$?
cat "$log"
# A skipped test would prove nothing.
grep -q '^\[       OK \] Links\.' "$log" || { echo "the link test did not run"; status=1; }
for f in precious.txt VORTAQ.DLL ftdibus-target.sys empty; do
  [ -e "$R/Outside/$f" ] || { echo "lost Outside/$f"; status=1; }
done
rm -f "$log"
exit $status
