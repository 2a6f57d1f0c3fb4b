#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (run as root).
# Does nothing when everything is present already.
set -euo pipefail
pkgs=(cmake make g++ libgtest-dev
      g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64
      wine wine64 xvfb xauth llvm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
