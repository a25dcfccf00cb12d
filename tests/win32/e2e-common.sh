# e2e-common.sh - sourced by the Wine end-to-end scripts: the wine64 command,
# the failure recorder `no`, a line naming where a script stopped when a
# command fails outside a check (set -e alone ends it without a word), and
# the prefix's user environment that Wine hands every program it starts.
# The line is said only where set -e ends the script (not between a
# script's own set +e and set -e, where it takes the exit code itself).
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
fail=0
no() { echo "FAIL: $*"; fail=1; }
trap 'stopped=$?; [[ $- != *e* ]] || echo "FAIL: ${0##*/} line $LINENO: \"$BASH_COMMAND\" ended with $stopped"' ERR

# wine_user_env NAME VALUE: sets HKCU\Environment NAME to VALUE. Tried three
# times, a second apart (the registry write goes through the wineserver,
# which may be ending after the previous test), and said when it fails.
wine_user_env() {
  local out try
  for try in 1 2 3; do
    out=$("$wine" reg add 'HKCU\Environment' /v "$1" /d "$2" /f 2>&1) && return 0
    sleep 1
  done
  echo "FAIL: the prefix's $1 could not be set to $2: $out"
  return 1
}

# run_package PACKAGE IMAGE [VAR=VALUE ...]: runs the package of $work
# silently under wine64 with IMAGE as \\.\PhysicalDrive0 (the prefix's
# dosdevices link) and the extra environment given; its output goes to
# $work/run.log, its exit code to standard output. restore_pd0 points the
# link back at the suite's own disk (scripts call it at their exit).
run_package() {
  local package=$1 img=$2
  shift 2
  ln -sfn "$img" "$prefix/dosdevices/physicaldrive0"
  set +e
  (cd "$work" && env -u KALU_PHYSICALDRIVE0 "$@" "$wine" "$package" /S >"$work/run.log" 2>&1 </dev/null)
  echo $?
  set -e
}
restore_pd0() { ln -sfn "$prefix/drive_c/kalu-tests/pd0.img" "$prefix/dosdevices/physicaldrive0"; }
