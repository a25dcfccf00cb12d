#!/usr/bin/env bash
# ensure-win32-deps.sh - installs with apt-get what the Win32 build and its
# tests under Wine need and this machine lacks: the mingw-w64 -posix cross
# compilers (both targets), wine64 without its recommendations (no i386
# architecture needed), GoogleTest's sources to cross-build, and dpkg-dev
# for fetching unzip's source package.
set -euo pipefail
exec "$(dirname "$0")/ensure-deps.sh" --no-recommends g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
  wine64 googletest dpkg-dev make
