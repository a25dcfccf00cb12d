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
now() { date +%s.%N; }
# An image made by mkimage.sh, written out in full: a sparse image would
# spare the writes of the blocks it has not yet allocated.
mkfull() {  # image, mkimage.sh arguments...
  local img=$1; shift
  ./tools/mkimage.sh -o "$img.sparse" "$@"
  cp --sparse=never "$img.sparse" "$img"
  rm -f "$img.sparse"
}
