#!/usr/bin/env bash
# signed-members-e2e.sh PREFIX WIN_BIN_DIR LINUX_BIN_DIR - the program
# members of a signed package under wine64. mkpackage sign signs every
# program member with the package's certificate before the package
# (mkpackage verify then names each member as signed). Then, for every
# program member in turn, a package whose copy of it is unsigned (left so
# with --no-member-signing) and one whose signed copy had a byte changed
# after signing, each package signed again: mkpackage verify ends with 1
# naming the member, and the runner ends with 1 naming it before the work
# folder's updater starts, the disk and TEMP unchanged. mkpackage compare
# sets each beside the unsigned package: only a changed member differs.
set -euo pipefail
prefix=$1 win=$2 linux=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tests/win32/e2e-common.sh"
work=$prefix/drive_c/kalu-members
rm -rf "$work"
mkdir -p "$work/rel" "$work/tmp" "$work/plain" "$work/signed" "$work/bad"

printf '[FenoCraft]\r\nVersion=B.02.03\r\n' >"$work/rel/kaluconf.ini"
(cd "$work/rel" && zip -qr "$work/vFC_KaLu.zip" .)
cp "$("$here/tools/build-unzip-win32.sh" | tail -n1)" "$work/plain/unzip.exe"
cp "$win/KaLuRefr.exe" "$win/QvKalu.dll" "$win/SKTRAW32.DLL" "$work/plain/"
programs="unzip.exe KaLuRefr.exe QvKalu.dll SKTRAW32.DLL"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=KaLu Test Publisher" -addext extendedKeyUsage=codeSigning 2>/dev/null
sign() { "$linux/mkpackage" sign "$@" --cert "$work/cert.pem" --key "$work/key.pem"; }
# build PACKAGE FOLDER-OF-EACH-PROGRAM...: the package of the four programs
# (each taken from the folder given in the order of $programs) and the release.
build() {
  local out=$1 files=()
  shift
  for p in $programs; do
    files+=("$1/$p")
    shift
  done
  "$linux/mkpackage" build -o "$work/$out" --runner "$win/REFRxxxx.exe" "${files[@]}" "$work/vFC_KaLu.zip"
}

# The whole package signed: every program member signed by mkpackage. Set
# beside the unsigned package, it is the same once signatures are set aside.
build ALL.exe "$work/plain" "$work/plain" "$work/plain" "$work/plain"
cp "$work/ALL.exe" "$work/PLAIN.exe"
sign "$work/ALL.exe"
"$linux/mkpackage" compare "$work/ALL.exe" "$work/PLAIN.exe" >"$work/compare.log" 2>&1 ||
  no "mkpackage compare of the signed package and its unsigned twin: $(cat "$work/compare.log")"
cmp -s "$work/ALL.exe" "$work/PLAIN.exe" && no "signing left the package as it was"
"$linux/mkpackage" verify "$work/ALL.exe" --cafile "$work/cert.pem" >"$work/verify.log" 2>&1 ||
  no "mkpackage verify of the signed package: $(cat "$work/verify.log")"
for p in $programs; do
  grep -q "member $p: signed by /CN=KaLu Test Publisher, its bytes match it" "$work/verify.log" ||
    no "mkpackage verify does not show $p as signed: $(cat "$work/verify.log")"
  osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -h sha256 -in "$work/plain/$p" \
    -out "$work/signed/$p" >/dev/null
done

export WINEPREFIX=$prefix WINEDEBUG=-all
wine_user_env TEMP 'C:\kalu-members\tmp'
trap restore_pd0 EXIT
"$here/tools/mkimage.sh" -o "$work/disk.img" -s 65536 -p 6,2048,20480,16,4,512 -p 12,22528,40960,12,16,224 >/dev/null
cp "$work/disk.img" "$work/before.img"

# Each program member in turn, unsigned, then changed after signing.
for bad in $programs; do
  for how in unsigned changed; do
    if [ $how = changed ]; then
      mkdir -p "$work/changed"
      cp "$work/signed/$bad" "$work/changed/$bad"
      # A byte of the image inside what its signature covers.
      printf '\x5a' | dd of="$work/changed/$bad" bs=1 seek=5000 conv=notrunc status=none
      cmp -s "$work/signed/$bad" "$work/changed/$bad" && no "$bad: the copy was not changed"
    fi
    dirs=()
    for p in $programs; do
      if [ $p != "$bad" ]; then dirs+=("$work/signed")
      elif [ $how = unsigned ]; then dirs+=("$work/plain")
      else dirs+=("$work/changed"); fi
    done
    # Built under the name of the intact package (its runner's version
    # resource names the package), run as BAD.exe.
    build bad/ALL.exe "${dirs[@]}"
    sign "$work/bad/ALL.exe" --no-member-signing "$bad"
    cp "$work/bad/ALL.exe" "$work/BAD.exe"
    set +e
    "$linux/mkpackage" verify "$work/BAD.exe" --cafile "$work/cert.pem" >"$work/verify.log" 2>&1
    mk=$?
    set -e
    [ $mk = 1 ] || no "$bad $how: mkpackage verify ended with $mk: $(cat "$work/verify.log")"
    grep -q "member $bad: $([ $how = unsigned ] && echo UNSIGNED || echo 'signed, but its bytes DO NOT match')" \
      "$work/verify.log" || no "$bad $how: mkpackage verify says: $(cat "$work/verify.log")"
    # Set beside the unsigned package of the plain programs: only a changed
    # member differs once the signatures are set aside.
    set +e
    "$linux/mkpackage" compare "$work/BAD.exe" "$work/PLAIN.exe" >"$work/compare.log" 2>&1
    same=$?
    set -e
    if [ $how = changed ]; then
      [ $same = 1 ] && grep -q "($bad): DIFFERS" "$work/compare.log" ||
        no "$bad $how: mkpackage compare ended with $same: $(cat "$work/compare.log")"
      [ "$(grep -c DIFFERS "$work/compare.log")" = 1 ] || no "$bad $how: mkpackage compare: $(cat "$work/compare.log")"
    else
      [ $same = 0 ] || no "$bad $how: mkpackage compare ended with $same: $(cat "$work/compare.log")"
    fi
    rc=$(run_package BAD.exe "$work/disk.img")
    [ "$rc" = 1 ] || no "$bad $how: the package ended with $rc: $(cat "$work/run.log")"
    grep -q "The member '$bad' of this signed package is not signed, or was changed" "$work/run.log" ||
      no "$bad $how: the package said: $(cat "$work/run.log")"
    cmp -s "$work/disk.img" "$work/before.img" || no "$bad $how: the disk changed"
    [ -z "$(ls -A "$work/tmp")" ] || no "$bad $how: left in TEMP: $(ls -A "$work/tmp")"
    rm -rf "$work/changed"
  done
done

[ $fail = 0 ] && echo "signed members under wine64: ok"
exit $fail
