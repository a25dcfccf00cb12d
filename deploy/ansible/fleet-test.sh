#!/usr/bin/env bash
# fleet-test.sh BIN_DIR - the rollout playbook checked (syntax, ansible-lint)
# and run for real against a simulated fleet of 20 Linux PCs on this machine
# (ansible_connection=local, forks 4): each host its own disk image, state
# folder, TEMP and work folder in its host variables. Some hosts are fresh,
# some hold an older release, some the current one, one has no utility
# partition, one a read-only image, one an installation cut short. After the
# run every image is judged (fsck.fat -n, kalu version, the install record)
# and the playbook's summary must match what the hosts hold.
set -euo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tools=$(cd "$here/../../tools" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kalu-fleet.XXXXXX")
# The cut run below ends its process without a detach: the shared objects of
# the run's namespaces go with the rest at exit.
trap 'rm -rf "$work"; rm -f /dev/shm/kalufleet$$.*' EXIT
export ANSIBLE_PIPELINING=1 ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_REMOTE_TEMP=$work/ansible-tmp ANSIBLE_HOME=$work/ansible-home \
  ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_FORCE_COLOR=0
fail() { echo "fleet test: $*" >&2; exit 1; }
phase() { echo "fleet test: $* ($SECONDS s)"; }

# Two releases, each as a package the way the README builds one.
cp "$(command -v unzip)" "$work/unzip.exe"
for v in B.02.01 B.02.03; do
  rel=$work/rel-$v
  mkdir -p "$rel/DIAG"
  printf '[FenoCraft]\r\nVersion=%s\r\n' "$v" >"$rel/kaluconf.ini"
  head -c 20000 /dev/urandom >"$rel/DIAG/TEST.EXE"
  (cd "$rel" && zip -qr "$work/vFC_KaLu-$v.zip" .)
  "$bin/mkpackage" build -o "$work/REFR-$v.exe" --runner "$bin/REFRxxxx.exe" "$work/unzip.exe" \
    "$bin/KaLuRefr.exe" "$bin/QvKalu.dll" "$bin/SKTRAW32.DLL" "$work/vFC_KaLu-$v.zip=vFC_KaLu.zip" >/dev/null
done
mv "$work/REFR-B.02.03.exe" "$work/REFR0203.exe"

host_env() {  # host folder: the environment a host's programs run with
  echo "KALU_PHYSICALDRIVE0=$1/disk.img KALU_STATE_DIR=$1/state TEMP=$1/temp KALU_NAMESPACE=kalufleet$$.$(basename "$1")"
}
kind_of() {  # host number: what the host starts as
  case $1 in
    0[1-8]) echo fresh ;; 09|1[0-4]) echo older ;; 1[5-7]) echo current ;;
    18) echo nopart ;; 19) echo readonly ;; 20) echo unfinished ;;
  esac
}

# One image per starting state, made once and copied to every host of it.
mkdir -p "$work/templates"
prepare() {  # template name, package or "", extra environment...
  local t=$work/templates/$1 pkg=$2
  shift 2
  mkdir -p "$t/temp" "$t/state"
  cp "$work/templates/fresh.img" "$t/disk.img"
  rc=0
  [ -z "$pkg" ] || env KALU_PHYSICALDRIVE0="$t/disk.img" KALU_STATE_DIR="$t/state" TEMP="$t/temp" \
    KALU_NAMESPACE="kalufleet$$.$(basename "$t")" "$@" "$pkg" /S /LOG="$t/prepare.log" || rc=$?
}
"$tools/mkimage.sh" -o "$work/templates/fresh.img" -s 24576 -p 12,2048,20480,12,8,224 >/dev/null
"$tools/mkimage.sh" -o "$work/templates/nopart.img" -s 24576 -p 6,2048,20480,16,4,512 >/dev/null
prepare older "$work/REFR-B.02.01.exe"; [ $rc = 0 ] || fail "the older template was not made"
prepare current "$work/REFR0203.exe"; [ $rc = 0 ] || fail "the current template was not made"
prepare unfinished "$work/REFR0203.exe" KALU_IO_CUT_WRITE_AT=45
[ $rc = 137 ] || fail "the cut run ended with $rc, not 137"
rc=0; KALU_PHYSICALDRIVE0=$work/templates/unfinished/disk.img "$bin/kalu" version >/dev/null || rc=$?
[ $rc = 13 ] || fail "kalu version after the cut run ended with $rc, not 13 (unfinished)"

inventory=$work/inventory.yml
{
  echo "linux:"
  echo "  hosts:"
} >"$inventory"
for n in $(seq -w 1 20); do
  h=$work/hosts/pc$n
  kind=$(kind_of "$n")
  mkdir -p "$h/temp" "$h/work"
  case $kind in
    fresh|nopart) cp "$work/templates/$kind.img" "$h/disk.img" ;;
    readonly) cp "$work/templates/older/disk.img" "$h/disk.img" ;;
    *) cp "$work/templates/$kind/disk.img" "$h/disk.img" ;;
  esac
  [ "$kind" = readonly ] && chmod 0444 "$h/disk.img"
  cat >>"$inventory" <<HOST
    pc$n:
      ansible_connection: local
      ansible_python_interpreter: $(command -v python3)
      kalu_work_dir: $h/work
      kalu_environment:
HOST
  for kv in $(host_env "$h"); do echo "        ${kv%%=*}: ${kv#*=}" >>"$inventory"; done
done
cat >>"$inventory" <<VARS
  vars:
    kalu_package: $work/REFR0203.exe
    kalu_release: B.02.03
    kalu_release_number: 2.2.3.0
    kalu_tool: $bin/kalu
windows:
  hosts: {}
VARS

phase "20 hosts made"
cd "$here"
ansible-playbook --syntax-check -i "$inventory" rollout.yml >"$work/syntax.log" 2>&1 || { cat "$work/syntax.log"; fail "syntax check"; }
ansible-lint --offline -q rollout.yml >"$work/lint.log" 2>&1 || { cat "$work/lint.log"; fail "ansible-lint"; }

phase "syntax check and ansible-lint passed"
rc=0
ansible-playbook -i "$inventory" -f 4 rollout.yml -e kalu_summary_path="$work/summary.json" >"$work/play.log" 2>&1 || rc=$?
# One host fails (the read-only image): the playbook ends with 2.
[ $rc = 2 ] || { cat "$work/play.log"; fail "ansible-playbook ended with $rc, not 2"; }
phase "the playbook ran"
sed -n '/PLAY RECAP/,$p' "$work/play.log"

# Every image judged on its own.
for n in $(seq -w 1 20); do
  h=$work/hosts/pc$n
  kind=$(kind_of "$n")
  out=$(env $(host_env "$h") "$bin/kalu" version 2>&1) && rc=0 || rc=$?
  case $kind in
    nopart) want="3 " ;; readonly) want="0 B.02.01" ;; *) want="0 B.02.03" ;;
  esac
  got="$rc ${out}"
  [ "${got#"$want"}" != "$got" ] || { cat "$work/play.log"; fail "pc$n ($kind): kalu version gave '$got', not '$want'"; }
  if [ "$kind" != nopart ]; then
    dd if="$h/disk.img" of="$work/part.img" bs=512 skip=2048 count=20480 status=none
    fsck.fat -n "$work/part.img" >"$work/fsck.log" 2>&1 || { cat "$work/fsck.log"; fail "pc$n ($kind): fsck.fat found faults"; }
  fi
  # The current hosts were skipped: the package never ran there.
  if [ "$kind" = current ] && [ -e "$h/work/kalu-install.log" ]; then fail "pc$n: the package ran on a current host"; fi
  case $kind in
    fresh|older|unfinished) grep -q '"Result": "0"' "$h/state/install.json" || fail "pc$n: no record of the install" ;;
    readonly) grep -q '"Result": "1"' "$h/state/install.json" && grep -q 'read-only' "$h/state/install.json" ||
                fail "pc$n: the record does not hold the failure" ;;
  esac
done

python3 - "$work/summary.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
want_releases = {"B.02.03": 18, "B.02.01": 1, "no utility partition": 1}
problems = []
if int(s["hosts"]) != 20: problems.append("hosts %s" % s["hosts"])
if {k: int(v) for k, v in s["releases"].items()} != want_releases: problems.append("releases %s" % s["releases"])
if list(s["failed"]) != ["pc19"] or "read-only" not in s["failed"]["pc19"]: problems.append("failed %s" % s["failed"])
if s["not_applicable"] != ["pc18"]: problems.append("not applicable %s" % s["not_applicable"])
if problems:
    print("fleet test: the summary is wrong: " + "; ".join(problems), file=sys.stderr)
    print(json.dumps(s, indent=2), file=sys.stderr)
    sys.exit(1)
print(json.dumps(s, indent=2))
PY
echo "fleet test: 20 hosts judged, the summary matches"
