#!/usr/bin/env bash
# signed-e2e.sh PREFIX WIN_BIN_DIR LINUX_BIN_DIR TEST_BIN_DIR - an update
# package signed with Authenticode under wine64. The Linux mkpackage builds
# it from the Win64 runner (its version resource then names the release:
# B.02.03, read back through Windows' version calls) and signs it with a
# certificate this script makes with openssl. Signed, it installs silently
# against an image reached as \\.\PhysicalDrive0 (judged by mtools and
# fsck.fat -n). With one byte of a member changed after signing it refuses
# at once, through the system's signature check, before the member CRCs
# (which would end it with 2 after making its work folder): exit 1, the
# inconsistency message, the disk and TEMP untouched. osslsigncode verify and
# mkpackage verify agree on both files.
set -euo pipefail
prefix=$1 win=$2 linux=$3 testbin=$4
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tests/win32/e2e-common.sh"
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1
start=22528 size=40960
work=$prefix/drive_c/kalu-signed
rm -rf "$work"
mkdir -p "$work/rel/DIAG" "$work/tmp"

rel=$work/rel
printf '[FenoCraft]\r\nVersion=B.02.03\r\n' >"$rel/kaluconf.ini"
head -c 30000 /dev/urandom >"$rel/DIAG/DIAGNOSE.EXE"
(cd "$rel" && zip -qr "$work/vFC_KaLu.zip" .)
cp "$("$here/tools/build-unzip-win32.sh" | tail -n1)" "$work/unzip.exe"
"$linux/mkpackage" build -o "$work/REFR0203.exe" --runner "$win/REFRxxxx.exe" \
  "$work/unzip.exe" "$win/KaLuRefr.exe" "$win/QvKalu.dll" "$win/SKTRAW32.DLL" "$work/vFC_KaLu.zip"
# A version without a numeric form is refused before anything is written.
if "$linux/mkpackage" build --any-members -o "$work/BAD.exe" --runner "$win/REFRxxxx.exe" --version B.02.03a "$work/vFC_KaLu.zip" \
    2>"$work/bad.log" || [ -e "$work/BAD.exe" ]; then
  no "a version without a numeric form was accepted: $(cat "$work/bad.log")"
fi
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=KaLu Test Publisher" -addext extendedKeyUsage=codeSigning 2>/dev/null
"$linux/mkpackage" sign "$work/REFR0203.exe" --cert "$work/cert.pem" --key "$work/key.pem"

# One byte of the first member's data changed after signing.
cp "$work/REFR0203.exe" "$work/CHANGED.exe"
at=$(("$(stat -c %s "$win/REFRxxxx.exe")" + 512 + 1000))
printf '\x5a' | dd of="$work/CHANGED.exe" bs=1 seek=$at conv=notrunc status=none
cmp -s "$work/REFR0203.exe" "$work/CHANGED.exe" && no "the copy was not changed"

export WINEPREFIX=$prefix WINEDEBUG=-all
wine_user_env TEMP 'C:\kalu-signed\tmp'

# The version resource of the package, as Windows reads it.
info=$(cd "$work" && "$wine" "$testbin/resinfo.exe" REFR0203.exe | tr -d '\r')
[ "$info" = "REFR0203.exe: version 2.2.3.0 file B.02.03 product B.02.03 original REFR0203.exe company FenoCraft Corporation manifest requireAdministrator supportedOS=5" ] ||
  no "the signed package's resources read: $info"

# The two verifiers agree: the intact package verifies, the changed one not.
for f in REFR0203.exe CHANGED.exe; do
  set +e
  osslsigncode verify -CAfile "$work/cert.pem" -in "$work/$f" >"$work/ossl.log" 2>&1
  ossl=$?
  "$linux/mkpackage" verify "$work/$f" --cafile "$work/cert.pem" >"$work/mk.log" 2>&1
  mk=$?
  set -e
  want=0
  [ $f = CHANGED.exe ] && want=1
  [ $ossl = $want ] || no "osslsigncode verify $f ended with $ossl: $(cat "$work/ossl.log")"
  [ $mk = $want ] || no "mkpackage verify $f ended with $mk: $(cat "$work/mk.log")"
done
grep -q "DO NOT match" "$work/mk.log" || no "mkpackage verify does not say the changed package's bytes differ: $(cat "$work/mk.log")"

trap restore_pd0 EXIT
"$here/tools/mkimage.sh" -o "$work/disk.img" -s 65536 -p 6,2048,20480,16,4,512 -p 12,$start,$size,12,16,224 >/dev/null
cp "$work/disk.img" "$work/before.img"

rc=$(run_package CHANGED.exe "$work/disk.img")
[ "$rc" = 1 ] || no "the changed package ended with $rc: $(cat "$work/run.log")"
grep -q "inconsistency in the update files" "$work/run.log" || no "the changed package said: $(cat "$work/run.log")"
cmp -s "$work/disk.img" "$work/before.img" || no "the changed package changed the disk"
[ -z "$(ls -A "$work/tmp")" ] || no "the changed package left in TEMP: $(ls -A "$work/tmp")"

rc=$(run_package REFR0203.exe "$work/disk.img")
[ "$rc" = 0 ] || no "the signed package ended with $rc: $(cat "$work/run.log")"
[ ! -s "$work/run.log" ] || no "the signed package's silent run printed: $(cat "$work/run.log")"
want=$(cd "$rel" && find . -type f | sort | while read -r f; do echo "$(echo "${f#./}" | tr a-z A-Z) $(md5sum <"$f" | cut -c1-32)"; done)
mkdir -p "$work/readback"
mcopy -s -n -i "$work/disk.img@@$((start * 512))" '::*' "$work/readback/" 2>/dev/null
got=$(cd "$work/readback" && find . -type f ! -name IO.SYS ! -name MSDOS.SYS ! -name QVSTART.SYS | sort |
  while read -r f; do echo "$(echo "${f#./}" | tr a-z A-Z) $(md5sum <"$f" | cut -c1-32)"; done)
[ "$got" = "$want" ] || no "the partition after the signed package holds:
$got"
dd if="$work/disk.img" of="$work/part.img" bs=512 skip=$start count=$size status=none
fsck.fat -n "$work/part.img" >"$work/fsck.log" 2>&1 || no "fsck.fat: $(cat "$work/fsck.log")"
[ -z "$(ls -A "$work/tmp")" ] || no "the signed package left in TEMP: $(ls -A "$work/tmp")"

[ $fail = 0 ] && echo "signed package under wine64: ok"
exit $fail
