#!/usr/bin/env bash
# package-e2e.sh PREFIX WIN_BIN_DIR LINUX_BIN_DIR - a Win32 update package
# made by the Linux mkpackage from the Win64 runner and members (with the
# Win64 unzip.exe) runs silently under wine64 against an image reached as
# \\.\PhysicalDrive0: exit 0, the partition tree equals the release as mtools
# reads it back, fsck.fat -n finds nothing, the install record reads back
# through reg query and the log in %ProgramData%\KaLu\Logs ends with the
# code and its reason. A library that cannot attach
# ends the package with the loader's status. A run cut part-way by the write
# seam, followed by a silent run, ends with the full release too. TEMP and
# TMP set to different folders whose paths hold blanks: the run works in
# TEMP's, in a folder closed to other users, and installs.
set -euo pipefail
prefix=$1 win=$2 linux=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tests/win32/e2e-common.sh"
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1
start=22528 size=40960
work=$prefix/drive_c/kalu-e2e
rm -rf "$work"
mkdir -p "$work/rel/DIAG/TESTS" "$work/rel/DOCS" "$work/tmp"
unzip_exe=$("$here/tools/build-unzip-win32.sh" | tail -n1)

rel=$work/rel
printf '[FenoCraft]\r\nVersion=B.02.03\r\n[Kaluconf]\r\ntimeout=10\r\n' >"$rel/kaluconf.ini"
head -c 40000 /dev/urandom >"$rel/DIAG/DIAGNOSE.EXE"
for t in MEMORY DISK VIDEO; do head -c 12000 /dev/urandom >"$rel/DIAG/TESTS/$t.TST"; done
head -c 70000 /dev/urandom >"$rel/DOCS/BIG.DAT"
printf 'FenoCraft diagnostics\r\n' >"$rel/DOCS/README.TXT"
(cd "$rel" && zip -qr "$work/vFC_KaLu.zip" .)
cp "$unzip_exe" "$work/unzip.exe"
"$linux/mkpackage" build -o "$work/REFR0203.exe" --runner "$win/REFRxxxx.exe" \
  "$work/unzip.exe" "$win/KaLuRefr.exe" "$win/QvKalu.dll" "$win/SKTRAW32.DLL" "$work/vFC_KaLu.zip" >/dev/null

export WINEPREFIX=$prefix WINEDEBUG=-all
# TEMP as the programs see it: a folder inside drive C:, set in the prefix.
wine_user_env TEMP 'C:\kalu-e2e\tmp'

# The release as the partition must hold it: names upper-cased, every file's bytes.
expected_tree() {
  (cd "$rel" && find . -type f | sort | while read -r f; do
    echo "$(echo "${f#./}" | tr 'a-z' 'A-Z') $(md5sum <"$f" | cut -c1-32)"
  done)
}
partition_tree() {  # image
  local img=$1 out=$work/readback
  rm -rf "$out" && mkdir -p "$out"
  mcopy -s -n -i "$img@@$((start * 512))" '::*' "$out/" 2>/dev/null
  (cd "$out" && find . -type f | sort | while read -r f; do
    case "${f#./}" in IO.SYS | MSDOS.SYS | QVSTART.SYS) continue ;; esac
    echo "$(echo "${f#./}" | tr 'a-z' 'A-Z') $(md5sum <"$f" | cut -c1-32)"
  done)
}
fsck_clean() {  # image
  dd if="$1" of="$work/part.img" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) \
    count=$((size * 512)) status=none
  fsck.fat -n "$work/part.img" >"$work/fsck.log" 2>&1 || { cat "$work/fsck.log"; return 1; }
}
trap restore_pd0 EXIT

"$here/tools/mkimage.sh" -o "$work/disk.img" -s 65536 -p 6,2048,20480,16,4,512 -p 12,$start,$size,12,16,224 >/dev/null
cp "$work/disk.img" "$work/disk2.img"

rc=$(run_package REFR0203.exe "$work/disk.img")
[ "$rc" = 0 ] || no "silent run ended with $rc: $(cat "$work/run.log")"
[ ! -s "$work/run.log" ] || no "silent run printed: $(cat "$work/run.log")"
[ "$(partition_tree "$work/disk.img")" = "$(expected_tree)" ] || no "tree after the silent run:
$(partition_tree "$work/disk.img")"
fsck_clean "$work/disk.img" || no "fsck.fat after the silent run"
[ -z "$(ls -A "$work/tmp")" ] || no "the work folder stayed in TEMP: $(ls -A "$work/tmp")"
# The install record as detection rules read it (reg query), and the log in
# an administrator's fixed place, whose last line gives the code and reason.
record=$("$wine" reg query 'HKLM\SOFTWARE\KaLu\UtilityPartition' 2>&1 | tr -d '\r')
for want in 'Version +REG_SZ +B\.02\.03$' 'VersionNumber +REG_SZ +2\.2\.3\.0$' 'Result +REG_SZ +0$' \
  'Package +REG_SZ +REFR0203\.exe$' 'PackageSHA256 +REG_SZ +[0-9a-f]{64}$' 'InstalledAt +REG_SZ +[0-9-]{10}T'; do
  echo "$record" | grep -Eq "$want" || no "the install record lacks /$want/: $record"
done
last=$(tail -n 1 "$prefix/drive_c/ProgramData/KaLu/Logs/REFR0203.log" 2>&1 | tr -d '\r')
case $last in *"exit code 0: installed B.02.03") ;; *) no "the log's last line after the silent run: $last" ;; esac

# A library that cannot attach refuses the load: the updater never starts,
# the system's status 0xC0000142 passes through the runner (the shell sees
# its low byte, 66, as on Linux) and the partition is untouched.
cp "$work/disk2.img" "$work/before.img"
rc=$(run_package REFR0203.exe "$work/disk2.img" KALU_PHYSICALDRIVE0='C:\kalu-e2e\missing.img')
[ "$rc" = 66 ] || no "a refused load ended the package with $rc: $(cat "$work/run.log")"
cmp -s "$work/disk2.img" "$work/before.img" || no "a refused load changed the disk"
rm -rf "$work/tmp" && mkdir -p "$work/tmp"

# Cut part-way through the copy: the updater ends at once before its 40th write.
rc=$(run_package REFR0203.exe "$work/disk2.img" KALU_IO_CUT_WRITE_AT=40)
[ "$rc" != 0 ] || no "the cut run ended with 0"
[ "$(partition_tree "$work/disk2.img")" != "$(expected_tree)" ] || no "the cut run installed everything"
rm -rf "$work/tmp" && mkdir -p "$work/tmp"
rc=$(run_package REFR0203.exe "$work/disk2.img")
[ "$rc" = 0 ] || no "the run after the cut ended with $rc: $(cat "$work/run.log")"
[ "$(partition_tree "$work/disk2.img")" = "$(expected_tree)" ] || no "tree after the cut and a new run:
$(partition_tree "$work/disk2.img")"
fsck_clean "$work/disk2.img" || no "fsck.fat after the cut and a new run"

# An image file marked read-only is never written: the run reads the
# installed release, fails to empty the partition and ends with 1.
cp "$work/disk2.img" "$work/before.img"
rm -rf "$work/tmp" && mkdir -p "$work/tmp"
chmod a-w "$work/disk2.img"
rc=$(run_package REFR0203.exe "$work/disk2.img")
chmod u+w "$work/disk2.img"
[ "$rc" = 1 ] || no "a run on a read-only image ended with $rc: $(cat "$work/run.log")"
cmp -s "$work/disk2.img" "$work/before.img" || no "a run on a read-only image changed it"

# TEMP and TMP with blanks: the work folder stands in TEMP's folder (seen
# while the run waits at its start gate), open to nobody else, and goes.
mkdir -p "$work/my temp" "$work/tmp other"
wine_user_env TEMP 'C:\kalu-e2e\my temp'
wine_user_env TMP 'C:\kalu-e2e\tmp other'
cp "$work/disk.img" "$work/disk3.img"
rm -f "$work/gate"
(sleep 1; for _ in $(seq 600); do [ -n "$(ls -A "$work/my temp")" ] && break; sleep 0.1; done
 ls -A "$work/my temp" >"$work/seen-temp"; ls -A "$work/tmp other" >"$work/seen-tmp"
 stat -c %a "$work/my temp"/* >"$work/seen-mode" 2>/dev/null; touch "$work/gate") &
rc=$(run_package REFR0203.exe "$work/disk3.img" KALU_TEST_START_GATE='C:\kalu-e2e\gate')
wait
wine_user_env TEMP 'C:\kalu-e2e\tmp'
"$wine" reg delete 'HKCU\Environment' /v TMP /f >/dev/null 2>&1
[ "$rc" = 0 ] || no "a run with blanks in TEMP ended with $rc: $(cat "$work/run.log")"
[ "$(partition_tree "$work/disk3.img")" = "$(expected_tree)" ] || no "tree after the run with blanks in TEMP"
[ "$(wc -l <"$work/seen-temp")" = 1 ] || no "no single work folder in TEMP: $(cat "$work/seen-temp")"
[ ! -s "$work/seen-tmp" ] || no "the run used TMP: $(cat "$work/seen-tmp")"
case $(cat "$work/seen-mode") in *0) ;; *) no "the work folder is open to others: mode $(cat "$work/seen-mode")" ;; esac
[ -z "$(ls -A "$work/my temp")" ] || no "the work folder stayed in TEMP: $(ls -A "$work/my temp")"

[ $fail = 0 ] && echo "package end to end under wine64: ok"
exit $fail
