#!/usr/bin/env bash
# Links tests/import_names.c with each import library of VORTAQ.dll and checks that the program
# imports from VORTAQ.dll exactly the undecorated names it calls (a stdcall caller's _VBName@N
# bound to the export VBName), so that it loads against the DLL.
#   check-import-libraries.sh CC OBJDUMP SOURCE FOLDER IMPORT_LIBRARY...
set -euo pipefail
cc=$1 objdump=$2 source=$3 folder=$4
shift 4
want="DACOutputOpenNoClear GetDevices VBADC_ReadData VBDACOutputOpenNoClear VBGetDeviceByEEPROMByte
VBGetDeviceBySerialNumber VBGetDevices _GetDevices"
want=$(tr ' ' '\n' <<<"$want" | sort)
mkdir -p "$folder"
failures=0
for library in "$@"; do
  program="$folder/import_names_$(basename "$library" | tr . _).exe"
  "$cc" -std=c99 -Wall -Werror -o "$program" "$source" "$library"
  got=$("$objdump" -p "$program" | awk '
    /^\tDLL Name:/ { in_dll = ($3 == "VORTAQ.dll"); next }
    in_dll && /^$/ { in_dll = 0 }
    in_dll && /^\t[0-9a-f]+\t/ { print $NF }' | sort)
  if [ "$got" != "$want" ]; then
    echo "FAIL: $(basename "$library"): the program imports from VORTAQ.dll"
    diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/  &/p' | sed 's/  </  missing:/; s/  >/  extra:  /'
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "each import library binds the calls to VORTAQ.dll's undecorated names"
