#!/usr/bin/env bash
# build-unzip-win32.sh - builds the Win64 unzip.exe that Win32 packages carry
# (the updater starts unzip.exe from its own folder) from Debian's source
# package of Info-ZIP UnZip, pinned to one version, with the mingw-w64
# compilers and the source's own win32/Makefile.gcc. The machine's apt lists
# carry no source entries, so the source comes through a private apt state
# folder that leaves the machine's set-up alone. Built once: later calls only
# print the cached file's path.
#   usage: build-unzip-win32.sh [CACHE_DIR]   (default: build-tools/ in the project)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-$here/build-tools}
version=6.0-28
out=$cache/unzip-$version-win64/unzip.exe
if [ -x "$out" ] || [ -f "$out" ]; then echo "$out"; exit 0; fi
work=$cache/unzip-src
rm -rf "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/sources.list.d" "$work/src"
cat >"$work/apt/sources.list.d/src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
: >"$work/apt/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o Debug::NoLocking=1)
mkdir -p "$work/apt/cache/archives/partial"
apt-get "${apt_opts[@]}" -qq update >&2
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --only-source "unzip=$version" >&2)
tree=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name 'unzip-*' | head -n1)
[ -n "$tree" ] || { echo "build-unzip-win32.sh: the unzip source did not unpack" >&2; exit 1; }
# windows.h first: the source's own __G and CR macros otherwise clash with
# mingw's headers.
make -C "$tree" -f win32/Makefile.gcc -j"$(nproc)" NOASM=1 CC=x86_64-w64-mingw32-gcc \
  AS=x86_64-w64-mingw32-gcc RC=x86_64-w64-mingw32-windres LD=x86_64-w64-mingw32-gcc \
  CC_CPU_OPT=-mtune=generic LOCAL_UNZIP="-include windows.h" unzip.exe >&2
mkdir -p "$(dirname "$out")"
cp "$tree/unzip.exe" "$out"
rm -rf "$work"
echo "$out"
