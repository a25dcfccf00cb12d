#!/usr/bin/env bash
# refused-volumes.sh OUTDIR - the disks whose utility partition the library
# refuses, for the table tests of the Linux and the Win32 suite: each made
# from tools/mkimage.sh images by a cut, a byte patch or another mkfs.fat,
# as OUTDIR/NAME.img. The utility partition is the standard test disk's
# (type 0x12 at sector 22528) in every one.
#   empty        an image of 0 bytes
#   mbr-cut      300 bytes: the MBR cannot be read
#   boot-cut     ends where the utility partition begins
#   fat-cut      ends inside FAT1
#   root-cut     ends inside the root directory
#   fat-159      FAT16, 1 sector a cluster: 159 sectors per FAT
#   root-528     528 root entries
#   bps-1024     a volume of 1024-byte sectors (mkfs.fat -S 1024)
#   bps-2048     a volume of 2048-byte sectors
#   fat32        a FAT32 volume
#   spc-0, spc-3, spc-255   the standard volume with that many sectors per cluster
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")/.." && pwd)
mkimage=$here/tools/mkimage.sh
start=22528 size=20480 boot=$((22528 * 512))
mkdir -p "$out"

le16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
byte() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
patch_byte() { printf "\\$(printf %03o "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
cut_at() { cp "$std" "$out/$1.img" && truncate -s "$2" "$out/$1.img"; }

std=$out/standard.img
"$mkimage" -o "$std" -s 65536 -p 6,2048,20480,16,4,512 -p 12,$start,$size,12,8,224 >/dev/null

reserved=$(le16 "$std" $((boot + 14)))
fats=$(byte "$std" $((boot + 16)))
per_fat=$(le16 "$std" $((boot + 22)))
fat1=$((start + reserved))
root=$((fat1 + fats * per_fat))

: >"$out/empty.img"
head -c 300 "$std" >"$out/mbr-cut.img"
cut_at boot-cut $((start * 512))
cut_at fat-cut $(((fat1 + 1) * 512))
cut_at root-cut $(((root + 1) * 512))
"$mkimage" -o "$out/fat-159.img" -s 65536 --any-layout -p 12,$start,40960,16,1,224 >/dev/null
"$mkimage" -o "$out/root-528.img" -s 65536 --any-layout -p 12,$start,$size,12,8,528 >/dev/null
for bps in 1024 2048; do
  # The partition entry from the standard disk; the file system from
  # mkfs.fat with its own sector size, written over the utility partition.
  cp "$std" "$out/bps-$bps.img"
  rm -f "$out/vol.tmp"
  mkfs.fat -F 16 -S "$bps" -s 1 -h $start -C "$out/vol.tmp" $((size / 2)) >/dev/null
  dd if="$out/vol.tmp" of="$out/bps-$bps.img" bs=512 seek=$start conv=notrunc status=none
  printf Velmar | dd of="$out/bps-$bps.img" bs=1 seek=$((boot + 495)) conv=notrunc status=none
  rm -f "$out/vol.tmp"
done
"$mkimage" -o "$out/fat32.img" -s 65536 --no-boot-files --any-layout -p 12,$start,40960,32,1 >/dev/null
for spc in 0 3 255; do
  cp "$std" "$out/spc-$spc.img"
  patch_byte "$out/spc-$spc.img" $((boot + 13)) $spc
done
rm -f "$std"
