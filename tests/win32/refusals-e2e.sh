#!/usr/bin/env bash
# refusals-e2e.sh PREFIX WIN_BIN_DIR LINUX_BIN_DIR - the disks whose utility
# partition the library refuses or cannot serve (tests/refused-volumes.sh),
# each given through KALU_PHYSICALDRIVE0 to the Win64 kalu.exe (info), the
# updater KaLuRefr.exe (silent, its output a file) and a whole Win64 package
# (its output a pipe) under wine64: every one ends with the case's code and
# message, and the image stays byte for byte as it was. A refused load ends
# with the loader's status 0xC0000142, whose low byte the shell sees: 66.
# Messages are compared without the CRs of the console's line ends; "*"
# stands for the system's own text.
set -euo pipefail
prefix=$1 win=$2 linux=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tests/win32/e2e-common.sh"
work=$prefix/drive_c/kalu-refusals
wwork='C:\kalu-refusals'
rm -rf "$work"
mkdir -p "$work/rel/DIAG" "$work/upd" "$work/tmp"
"$here/tests/refused-volumes.sh" "$work/disks"
unzip_exe=$("$here/tools/build-unzip-win32.sh" | tail -n1)
printf '[FenoCraft]\r\nVersion=B.02.03\r\n' >"$work/rel/kaluconf.ini"
head -c 3000 /dev/urandom >"$work/rel/DIAG/TEST.EXE"
(cd "$work/rel" && zip -qr "$work/vFC_KaLu.zip" .)
cp "$unzip_exe" "$work/unzip.exe"
"$linux/mkpackage" build -o "$work/REFR0203.exe" --runner "$win/REFRxxxx.exe" \
  "$work/unzip.exe" "$win/KaLuRefr.exe" "$win/QvKalu.dll" "$win/SKTRAW32.DLL" "$work/vFC_KaLu.zip" >/dev/null
cp "$win/kalu.exe" "$win/KaLuRefr.exe" "$win/QvKalu.dll" "$work/upd/"

# A namespace of its own: a block another test has mounted is not this disk's.
export WINEPREFIX=$prefix WINEDEBUG=-all KALU_NAMESPACE=refusals$$
wine_user_env TEMP "$wwork\\tmp"
token=-MkfwLhfsj_Prawv

read_failed='Error reading from physical disk: *'
no_partition='Disk:               @ (drive 0)
kalu: @: no utility partition: '
unusable() { printf '%sMBR entry %s (type 0x12) has a boot sector the library cannot use: %s' "$no_partition" "$1" "$2"; }
spc='sectors per cluster not 1, 2, 4, ... 128'
root_part='a root directory that does not fill whole sectors'
# disk | kalu's code | kalu's message | the updater's and the package's code | their message
# ("@" is the image's path as the programs see it)
cases=(
  "absent|10|kalu: @: not usable as drive 0 (no disk image or disk): *|66|Error opening physical disk: *"
  "empty|10|kalu: @: MBR not readable: *|66|$read_failed
Error reading MBR on physical disk."
  "mbr-cut|10|kalu: @: MBR not readable: *|66|$read_failed
Error reading MBR on physical disk."
  "boot-cut|66|$read_failed
Error reading Boot Sector on physical disk.|66|$read_failed
Error reading Boot Sector on physical disk."
  "fat-cut|66|$read_failed
Error reading File Allocation Table on physical disk.|66|$read_failed
Error reading File Allocation Table on physical disk."
  "root-cut|66|$read_failed
Error reading Root Directory on physical disk.|66|$read_failed
Error reading Root Directory on physical disk."
  "fat-159|66|kalu: @: a FAT of 159 sectors; the library takes 128 at most: format the partition with a larger cluster size (fewer clusters, a smaller FAT)
Error reading File Allocation Table on physical disk: Partition too big.|66|Error reading File Allocation Table on physical disk: Partition too big."
  "root-528|66|kalu: @: a root directory of 528 entries; the library takes 512 at most: format the partition with 512 root entries or fewer
Error reading Root Directory on physical disk: Too many entries on root directory.|66|Error reading Root Directory on physical disk: Too many entries on root directory."
  "bps-1024|3|$(unusable 2 'sectors are not of 512 bytes')|3|"
  "bps-2048|3|$(unusable 2 'sectors are not of 512 bytes')|3|"
  "fat32|3|$(unusable 1 'no 16-bit sectors-per-FAT count (FAT32)')|3|"
  "spc-0|3|$(unusable 2 "$spc")|3|"
  "spc-3|3|$(unusable 2 "$spc")|3|"
  "spc-255|3|$(unusable 2 "$spc")|3|"
  "reserved-0|3|$(unusable 2 'no reserved sector (the FAT would lie over the boot sector)')|3|"
  "root-0|3|$(unusable 2 'a root directory of 0 entries')|3|"
  "root-8|3|$(unusable 2 "$root_part")|3|"
  "root-225|3|$(unusable 2 "$root_part")|3|"
  "clusters-4085|3|$(unusable 1 '4085 clusters: FAT12 to some tools, FAT16 to others')|3|"
  "clusters-65525|3|$(unusable 1 '65525 clusters or more: too many for FAT16 to other tools')|3|"
  "gpt|3|${no_partition}the disk uses GPT, and the utility partition must be an entry of an MBR|3|"
  "t84-total0|3|Disk:               @ (drive 0)
Partition:          MBR entry 1, type 0x84, sectors 22528 to 43007 (20480 sectors)
kalu: @: MBR entry 1 is not a usable utility partition: its boot sector counts no data clusters (total sectors 0)|3|"
)

# expect WHAT RC WANT_RC OUTPUT PATTERN
expect() {
  local out
  out=$(printf '%s' "$4" | tr -d '\r')
  [ "$2" = "$3" ] || no "$1 ended with $2, not $3: $out"
  # shellcheck disable=SC2053
  [[ $out == $5 ]] || no "$1 said: $out
  expected: $5"
}

for c in "${cases[@]}"; do
  IFS='|' read -r disk kcode kout code out <<<"$(printf '%s' "$c" | tr '\n' '\001')"
  kout=${kout//$'\001'/$'\n'} out=${out//$'\001'/$'\n'}
  img=$work/disks/$disk.img wimg="$wwork\\disks\\$disk.img"
  esc=${wimg//'\'/'\\'}  # the path's backslashes stand for themselves in the pattern
  kout=${kout//@/"$esc"}
  before=absent
  [ -e "$img" ] && before=$(md5sum <"$img")
  set +e
  got=$(cd "$work/upd" && KALU_PHYSICALDRIVE0=$wimg "$wine" kalu.exe info 2>&1 </dev/null)
  rc=$?
  set -e
  expect "$disk: kalu info" "$rc" "$kcode" "$got" "$kout"
  rm -rf "$work/tmp" && mkdir -p "$work/tmp"
  set +e
  got=$(cd "$work" && KALU_PHYSICALDRIVE0=$wimg "$wine" REFR0203.exe /S 2>&1 </dev/null)
  rc=$?
  (cd "$work/upd" && KALU_PHYSICALDRIVE0=$wimg "$wine" KaLuRefr.exe /S "$wwork\\upd" $token >"$work/upd.log" 2>&1 </dev/null)
  urc=$?
  set -e
  expect "$disk: the package" "$rc" "$code" "$got" "$out"
  expect "$disk: the updater" "$urc" "$code" "$(cat "$work/upd.log")" "$out"
  after=absent
  [ -e "$img" ] && after=$(md5sum <"$img")
  [ "$before" = "$after" ] || no "$disk: the image changed"
done

[ $fail = 0 ] && echo "refused disks under wine64: ok"
exit $fail
