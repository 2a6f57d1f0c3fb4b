#!/usr/bin/env bash
# Builds an example the way a user builds against the shipped library: installs the component
# "library" (cmake --install) into an empty folder, compiles the example with nothing but that
# folder's header and library, and runs it.
#   link-installed.sh CMAKE BUILD FOLDER RUNNER CC SOURCE LINK [CFLAGS...]
#   RUNNER  native: the library found through LD_LIBRARY_PATH; wine: the DLL beside the
#           program, under wine; none: built only
#   LINK    the link arguments, with the word FOLDER standing for the installed folder
set -euo pipefail
cmake=$1 build=$2 folder=$3 runner=$4 cc=$5 source=$6 link=$7
shift 7
rm -rf "$folder"
"$cmake" --install "$build" --component library --prefix "$folder" >/dev/null
program="$folder/$(basename "$source" .c)"
[ "$runner" = native ] || program="$program.exe"
# shellcheck disable=SC2086  # the link arguments are words
"$cc" "$@" -I"$folder/include" -o "$program" "$source" ${link//FOLDER/$folder}
case "$runner" in
  native) LD_LIBRARY_PATH="$folder/lib" exec "$program" ;;
  wine)
    cp "$folder/bin/VORTAQ.dll" "$folder/"
    cd "$folder"
    exec wine "$program" ;;
  none) echo "built $program against $link" ;;
esac
