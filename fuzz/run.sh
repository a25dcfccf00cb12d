#!/usr/bin/env bash
# run.sh SECONDS - builds the fuzz targets (clang, libFuzzer, ASan, UBSan) in
# build-fuzz/ and runs each for SECONDS (default 30), starting from the
# committed regression inputs under fuzz/corpus/ and from seeds that the
# project's own tools make here: disk images by tools/mkimage.sh and mtools,
# packages by mkpackage. Fails on any crash, leak or hang (a single input
# running longer than 10 s). The corpus a run grows stays in
# build-fuzz/corpus/, so longer runs go on where earlier ones stopped;
# whatever fails is saved as build-fuzz/artifacts/TARGET-crash-....
set -euo pipefail
secs=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${KALU_FUZZ_BUILD:-$root/build-fuzz}

"$root/tools/ensure-deps.sh" clang libclang-rt-14-dev

mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DKALU_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
       cmake --build "$build" -j"$(nproc)" --target fuzz_all; } >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi

# Seeds, made anew each run (not committed).
seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds"/{mount,package,names,ini}
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'file in a subdirectory\n%.0s' {1..40} >"$work/a.txt"
printf 'x' >"$work/b"
# name, start, mkimage.sh arguments: small volumes whose files and
# subdirectories lie in the first 64 KiB, cut there (the harness reads zeros
# past its input).
while IFS='|' read -r name start args; do
  "$root/tools/mkimage.sh" -o "$work/$name" $args
  img="$work/$name@@$((start * 512))"
  mmd -i "$img" ::SUB ::SUB/DEEP
  mcopy -i "$img" "$work/a.txt" ::SUB/A.TXT
  mcopy -i "$img" "$work/b" ::SUB/DEEP/B
  mcopy -i "$img" "$work/b" ::TOP.DAT
  head -c 65536 "$work/$name" >"$seeds/mount/$name"
done <<'IMAGES'
fat12-type12|1|-s 160 -p 12,1,159,12,1,16
fat12-typea0-spc4|8|-s 400 --no-boot-files -p 6,1,7,0 -p a0,8,390,12,4,32,1
fat16-type84|64|-s 4400 --no-velmar -p 6,1,63,0 -p 84,64,4300,16,1,32
IMAGES
printf 'member one\n' >"$work/ONE.TXT"
printf '%.0s0123456789' {1..50} >"$work/TWO.BIN"
printf 'runner image' >"$work/runner"
"$build/bin/mkpackage" build --any-members -o "$seeds/package/two-members" --runner "$work/runner" --required-mb 1 \
  "$work/ONE.TXT" "$work/TWO.BIN" >/dev/null
"$build/bin/mkpackage" build --any-members -o "$seeds/package/one-member" --runner "$work/runner" "$work/TWO.BIN=ARCHIVE.ZIP" >/dev/null

mkdir -p "$build/artifacts"
status=0
for t in mount package names ini; do
  mkdir -p "$build/corpus/$t"
  log=$build/$t.log
  maxlen=4096
  [ $t = mount ] && maxlen=65536
  # New inputs go to the first folder; the committed regression inputs run too.
  dirs=("$build/corpus/$t" "$seeds/$t")
  [ -d "$here/corpus/$t" ] && dirs+=("$here/corpus/$t")
  # -close_fd_mask=1: the library's own messages on standard output are not wanted here.
  if "$build/bin/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=$maxlen \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "${dirs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} executions in ${secs} s, no failure"
  else
    status=1
    echo "fuzz_$t FAILED (log $log):"
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -20
  fi
done
exit $status
