#!/usr/bin/env bash
# Checks that the Linux shared library exports exactly the names of its version script (each
# function of the export table and its VB forwarder) as functions, and defines nothing else.
#   check-linux-exports.sh libvortaq.so vortaq.map
set -euo pipefail
lib=$1 map=$2
want=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort)
others=$(nm -D --defined-only "$lib" | awk '$2 != "T" { print $3 }' | sort)
failures=0
while read -r name; do
  [ -n "$name" ] && { echo "FAIL: $name is not exported"; failures=$((failures + 1)); }
done < <(comm -23 <(echo "$want") <(echo "$functions"))
while read -r name; do
  [ -n "$name" ] && { echo "FAIL: $name is exported but not in the table"; failures=$((failures + 1)); }
done < <(comm -13 <(echo "$want") <(echo "$functions"))
while read -r name; do
  [ -n "$name" ] && { echo "FAIL: $name is exported and is no function of the table"; failures=$((failures + 1)); }
done <<<"$others"
[ "$failures" -eq 0 ] || exit 1
echo "$lib: $(echo "$functions" | wc -l) functions as the export table gives them"
