# common.sh - sourced by the benchmarks: strict mode, the repository as the
# working folder, what they need installed, a Release build of its own in
# $B (build-release unless KALU_BENCH_BUILD says), a scratch folder that
# goes at exit, and mtools and the library set up for images.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/ensure-deps.sh
B=${KALU_BENCH_BUILD:-build-release}
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null && cmake --build "$B" -j"$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 KALU_NAMESPACE="bench$$"
# The shell's own clock: reading it starts no process, so a timing holds
# the command alone, not the start of a clock program beside it.
export LC_ALL=C
now() { echo "$EPOCHREALTIME"; }
# Seconds that a command takes, its own output discarded.
timed() {
  local t0 t1
  t0=$EPOCHREALTIME; "$@" >/dev/null; t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}
# The sum of two timings.
plus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", a + b }'; }
# Files of 1 KiB to `max` KiB less up to 999 bytes, random content.
fill() {  # folder, count, max KiB
  mkdir -p "$1"
  for i in $(seq 1 "$2"); do head -c $(( (RANDOM % $3 + 1) * 1024 - RANDOM % 1000 )) /dev/urandom >"$1/F$i.DAT"; done
}
# A command with every write to IMAGE synchronous (O_SYNC, as a raw disk
# without a cache) and its write calls on IMAGE appended to COUNT_FILE.
syncrun() {  # image, count file, command...
  local image=$1 counts=$2; shift 2
  BENCH_SYNC_IMAGE="$image" BENCH_WRITE_COUNT="$counts" LD_PRELOAD="$(cd "$B" && pwd)/bench/syncshim.so" "$@"
}
# An image made by mkimage.sh, written out in full: a sparse image would
# spare the writes of the blocks it has not yet allocated.
mkfull() {  # image, mkimage.sh arguments...
  local img=$1; shift
  ./tools/mkimage.sh -o "$img.sparse" "$@"
  cp --sparse=never "$img.sparse" "$img"
  rm -f "$img.sparse"
}
# The package that the runner benchmarks unpack, in $work/REFR0203.exe:
# 30 members of 1,000,000 random bytes zipped without compression as the
# archive, the host's unzip, the library, the sector stand-in, and an
# updater stand-in that ends at once; the members also stay in $work/members.
make_runner_package() {
  mkdir -p "$work/runrel" "$work/members"
  for i in $(seq 1 30); do head -c 1000000 /dev/urandom >"$work/runrel/F$i.DAT"; done
  printf '[FenoCraft]\r\nVersion=BENCH\r\n' >"$work/runrel/kaluconf.ini"
  (cd "$work/runrel" && zip -q -0 -r "$work/members/vFC_KaLu.zip" .)
  cp "$(command -v unzip)" "$work/members/unzip.exe"
  cp "$B"/bin/QvKalu.dll "$B"/bin/SKTRAW32.DLL "$work/members/"
  printf '#!/bin/sh\nexit 0\n' >"$work/members/KaLuRefr.exe"
  chmod +x "$work/members/KaLuRefr.exe"
  local m="$work/members"
  "$B"/bin/mkpackage build -o "$work/REFR0203.exe" --runner "$B"/bin/REFRxxxx.exe \
    "$m/unzip.exe" "$m/KaLuRefr.exe" "$m/QvKalu.dll" "$m/SKTRAW32.DLL" "$m/vFC_KaLu.zip" >/dev/null
}
# Rounds of a paired measurement (KALU_BENCH_ROUNDS, 5 at least).
rounds=${KALU_BENCH_ROUNDS:-5}
[ "$rounds" -ge 5 ] || rounds=5
# The benchmarks' partition: a 96 MiB FAT16 utility partition at sector
# 2048 (byte offset $off): 4 KiB clusters, 96 sectors per FAT, 512 root
# entries, written out in full.
bench_start=2048
off=$((bench_start * 512))
part() { mkfull "$1" -s 200704 --no-boot-files -p a0,$bench_start,196608,16,8,512; }
