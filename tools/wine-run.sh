#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM [ARGS...] - runs a Win64 program under wine64 in
# the test prefix PREFIX (made on first use, once, even when several runs
# start together), quiet: WINEDEBUG=-all. The emulator of the cross-built
# test suite.
set -euo pipefail
prefix=$1; shift
export WINEPREFIX=$prefix WINEDEBUG=-all
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
mkdir -p "$(dirname "$prefix")"
if [ ! -f "$prefix/system.reg" ]; then
  flock "$prefix.lock" bash -c '[ -f "$WINEPREFIX/system.reg" ] || "$0" wineboot -i >/dev/null 2>&1' "$wine"
fi
exec "$wine" "$@"
