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
#   reserved-0   the standard volume with 0 reserved sectors
#   root-0, root-8, root-225   the standard volume with that many root entries
#                (0, or a count that does not fill whole sectors)
#   clusters-4085   FAT16 by mkfs.fat, its total cut to exactly 4085 clusters
#                (FAT12 by one rule, FAT16 by the other)
#   clusters-65525  FAT16 by mkfs.fat, its total set to 65525 clusters (too
#                many for FAT16 by the count)
#   gpt          a GPT disk with one partition (its protective MBR holds one
#                entry, of type 0xEE)
#   t84-total0   type 0x84, the boot sector's total sectors 0 in both fields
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
patch_le16() { patch_byte "$1" "$2" $(($3 & 255)) && patch_byte "$1" $(($2 + 1)) $(($3 >> 8)); }
patch_le32() { patch_le16 "$1" "$2" $(($3 & 65535)) && patch_le16 "$1" $(($2 + 2)) $(($3 >> 16)); }
cp "$std" "$out/reserved-0.img"
patch_le16 "$out/reserved-0.img" $((boot + 14)) 0
for n in 0 8 225; do
  cp "$std" "$out/root-$n.img"
  patch_le16 "$out/root-$n.img" $((boot + 17)) $n
done
# A FAT16 volume of one sector a cluster, formatted on FORMAT sectors; then
# its total and its partition entry are set to leave exactly CLUSTERS data
# clusters.
fat16_count() {
  local img=$out/$1.img clusters=$2 format=$3 meta
  "$mkimage" -o "$img" -s $((start + format)) --no-boot-files -p 12,$start,$format,16,1,512 >/dev/null
  meta=$(($(le16 "$img" $((boot + 14))) + $(byte "$img" $((boot + 16))) * $(le16 "$img" $((boot + 22))) + 32))
  truncate -s $(((start + meta + clusters) * 512)) "$img"
  patch_le32 "$img" $((446 + 12)) $((meta + clusters))
  patch_le16 "$img" $((boot + 19)) 0
  patch_le32 "$img" $((boot + 32)) $((meta + clusters))
}
fat16_count clusters-4085 4085 4300
fat16_count clusters-65525 65525 66000
"$mkimage" -o "$out/t84-total0.img" -s 65536 -p 84,$start,$size,12,8,224 >/dev/null
patch_le16 "$out/t84-total0.img" $((boot + 19)) 0
patch_le32 "$out/t84-total0.img" $((boot + 32)) 0
# A GPT disk with one partition; its protective MBR entry is of type 0xEE.
truncate -s $((65536 * 512)) "$out/gpt.img"
printf 'label: gpt\nstart=%d, size=%d\n' $start $size | sfdisk --no-reread --no-tell-kernel -q "$out/gpt.img" >/dev/null
rm -f "$std"
