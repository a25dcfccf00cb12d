#!/usr/bin/env bash
# ensure-win32-deps.sh - installs with apt-get what the Win32 build and its
# tests under Wine need and this machine lacks: the mingw-w64 -posix cross
# compilers (both targets), wine64 without its recommendations (no i386
# architecture needed), GoogleTest's sources to cross-build, and dpkg-dev
# for fetching unzip's source package.
set -euo pipefail
need=()
for pkg in g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 googletest dpkg-dev make; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
echo "Installing: ${need[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
