#!/usr/bin/env bash
# test.sh - builds and passes every test: installs what is missing, runs the
# suite through ctest, then again in a separate build with AddressSanitizer
# and UndefinedBehaviorSanitizer, then the Win32 build's suite under Wine
# (the 32-bit build checked statically), then the fuzz targets. Each stage
# says when it starts and how long it took. What a second run does not reuse
# (the Wine prefix, about 740 MB) is removed after its stage; the build
# folders stay, since a second run builds on them.
set -euo pipefail
cd "$(dirname "$0")"
./tools/ensure-deps.sh
jobs=$(nproc)

stage_no=0
stage_start=$SECONDS
stage() {  # name of the next stage, or "" after the last one
  [ $stage_no = 0 ] || echo "   stage $stage_no took $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
  [ -n "$1" ] || return 0
  stage_no=$((stage_no + 1))
  echo "== stage $stage_no of 4: $1"
}

run_suite() {  # build-dir, extra cmake options...
  local dir=$1; shift
  local log="$dir/ctest.log" rc=0
  mkdir -p "$dir"
  if ! { cmake -S . -B "$dir" -DBUILD_TESTING=ON "$@" && cmake --build "$dir" -j"$jobs"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    return 1
  fi
  # A line every half minute while the tests run, so that a long stage is
  # seen to move: the count of tests finished so far.
  (cd "$dir" && ctest -j"$jobs" --output-on-failure) >"$log" 2>&1 &
  local pid=$! beat=$SECONDS
  while kill -0 $pid 2>/dev/null; do
    sleep 1
    if [ $((SECONDS - beat)) -ge 30 ]; then
      echo "   ... $(grep -c ' Test  *#' "$log") tests finished, $((SECONDS - stage_start)) s into the stage"
      beat=$SECONDS
    fi
  done
  wait $pid || rc=$?
  if [ $rc -ne 0 ]; then cat "$log"; else grep -E 'tests passed|tests failed' "$log"; fi
  return $rc
}

stage "tests (build/)"
run_suite build
stage "tests with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DKALU_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
stage "tests of the Win32 build under Wine (build-win32/, build-win64/)"
./tools/ensure-win32-deps.sh
# The 32-bit build cannot run on this kernel: its tables are checked by the
# 64-bit suite (objdump), its layout by the compiler's static assertions.
mkdir -p build-win32
if ! { cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DBUILD_TESTING=OFF &&
       cmake --build build-win32 -j"$jobs"; } >build-win32/build.log 2>&1; then
  cat build-win32/build.log
  exit 1
fi
rm -rf build-win64/wineprefix  # one fresh prefix for the run, made by its first program
win_rc=0
run_suite build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DKALU_LINUX_BIN_DIR="$PWD/build/bin" -DKALU_I686_BIN_DIR="$PWD/build-win32/bin" || win_rc=$?
# The prefix (and the test disks in its drive C:) is made afresh by every run.
# Its wineserver may still be writing into it for a moment after the last
# program: the removal is tried again until it is gone.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  rm -rf build-win64/wineprefix build-win64/wineprefix.lock 2>/dev/null && break
  sleep 1
done
[ $win_rc = 0 ] || exit $win_rc

# The fuzz targets, a short run each (fuzz/run.sh SECONDS runs them longer).
stage "fuzz targets, ${KALU_FUZZ_SECONDS:-30} s each (build-fuzz/)"
fuzz/run.sh "${KALU_FUZZ_SECONDS:-30}"
stage ""
