#!/usr/bin/env bash
# kalu-e2e.sh PREFIX WIN_BIN_DIR - the Win64 kalu.exe under wine64 against an
# image given with -d: put -r of a tree, ls -R, cat of a binary file to
# standard output, get -r back, and a missing path. The copies back must
# equal the tree byte for byte, mtools must read the same files out of the
# image, fsck.fat -n must find nothing, and a missing path ends with the
# documented code 4. Then, as on Linux: `rm '\*'` leaves the boot files
# and says so (12), and a refused command line reads and writes no sector
# (the I/O trace stays empty while an accepted one fills it).
set -euo pipefail
prefix=$1 win=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tests/win32/e2e-common.sh"
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1
start=22528 size=20480
work=$prefix/drive_c/kalu-tool
rm -rf "$work"
mkdir -p "$work/tree/SUB/DEEP" "$work/back"
head -c 70000 /dev/urandom >"$work/tree/BIG.DAT"
printf 'line one\nline two\r\n\x1a\x00end' >"$work/tree/SUB/TEXT.TXT"
: >"$work/tree/SUB/EMPTY.TXT"
head -c 4096 /dev/urandom >"$work/tree/SUB/DEEP/SECTORS.BIN"
"$here/tools/mkimage.sh" -o "$work/disk.img" -s 65536 -p 6,2048,20480,16,4,512 \
  -p 12,$start,$size,12,8,224 >/dev/null
cp "$win/kalu.exe" "$win/QvKalu.dll" "$work/"

export WINEPREFIX=$prefix WINEDEBUG=-all
# A namespace of its own: the package test may run beside it in the same prefix.
export KALU_NAMESPACE=kalu-e2e-$$
kalu() { (cd "$work" && env -u KALU_PHYSICALDRIVE0 "$wine" kalu.exe -d 'C:\kalu-tool\disk.img' "$@"); }

kalu put -r 'C:\kalu-tool\tree' '\TREE' >"$work/put.log" 2>&1 || no "put -r: $(cat "$work/put.log")"
kalu ls -R '\TREE' >"$work/ls.log" 2>&1 || no "ls -R: $(cat "$work/ls.log")"
for name in BIG.DAT SUB DEEP TEXT.TXT EMPTY.TXT SECTORS.BIN; do
  grep -q "$name" "$work/ls.log" || no "ls -R does not list $name"
done
kalu cat '\TREE\SUB\TEXT.TXT' >"$work/cat.out" 2>"$work/cat.err" || no "cat: $(cat "$work/cat.err")"
cmp -s "$work/cat.out" "$work/tree/SUB/TEXT.TXT" || no "cat changed the bytes of a binary file"
kalu get -r '\TREE' 'C:\kalu-tool\back\TREE' >"$work/get.log" 2>&1 || no "get -r: $(cat "$work/get.log")"
diff -r "$work/tree" "$work/back/TREE" >/dev/null || no "get -r gave back another tree"

rc=0
kalu cat '\TREE\NOPE.TXT' >/dev/null 2>"$work/missing.err" || rc=$?
[ $rc = 4 ] || no "a missing path ended with $rc, not 4"
grep -q 'NOPE.TXT' "$work/missing.err" || no "the error does not name the path: $(cat "$work/missing.err")"

mkdir -p "$work/mtools"
mcopy -s -n -i "$work/disk.img@@$((start * 512))" '::TREE' "$work/mtools/" 2>/dev/null || no "mtools cannot read TREE"
diff -r "$work/tree" "$work/mtools/TREE" >/dev/null || no "mtools reads another tree out of the image"
dd if="$work/disk.img" of="$work/part.img" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) \
  count=$((size * 512)) status=none
fsck.fat -n "$work/part.img" >"$work/fsck.log" 2>&1 || no "fsck.fat: $(cat "$work/fsck.log")"

rc=0
kalu rm '\*' >"$work/rm.log" 2>&1 || rc=$?
[ $rc = 12 ] || no "rm \\* ended with $rc, not 12: $(cat "$work/rm.log")"
for f in IO.SYS MSDOS.SYS QVSTART.SYS; do
  mdir -b -i "$work/disk.img@@$((start * 512))" "::$f" >/dev/null 2>&1 || no "rm \\* removed the boot file $f"
  grep -q "$f" "$work/rm.log" || no "rm \\* does not name the boot file $f it left"
done
trace() {  # expected-code, kalu arguments...: runs kalu.exe with the I/O trace on
  local want=$1 code=0; shift
  rm -f "$work/trace.txt"
  (cd "$work" && KALU_IO_TRACE='C:\kalu-tool\trace.txt' env -u KALU_PHYSICALDRIVE0 "$wine" kalu.exe "$@") \
    >/dev/null 2>&1 || code=$?
  [ $code = "$want" ] || no "kalu $* ended with $code, not $want"
}
trace 0 -d 'C:\kalu-tool\disk.img' ls '\'
[ -s "$work/trace.txt" ] || no "the I/O trace of an accepted command line is empty: the check below shows nothing"
trace 2 ls '\' -d 'C:\kalu-tool\disk.img' -q
[ ! -s "$work/trace.txt" ] || no "a refused command line touched the disk: $(head -3 "$work/trace.txt")"

[ $fail = 0 ] && echo "kalu end to end under wine64: ok"
exit $fail
