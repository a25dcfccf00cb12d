# e2e-common.sh - sourced by the Wine end-to-end scripts: the wine64 command,
# the failure recorder `no`, a line naming where a script stopped when a
# command fails outside a check (set -e alone ends it without a word), and
# the prefix's user environment that Wine hands every program it starts.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
fail=0
no() { echo "FAIL: $*"; fail=1; }
trap 'stopped=$?; echo "FAIL: ${0##*/} line $LINENO: \"$BASH_COMMAND\" ended with $stopped"' ERR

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
