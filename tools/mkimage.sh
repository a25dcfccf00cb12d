#!/usr/bin/env bash
# mkimage.sh - builds a disk image for tests and the demo: an MBR made by
# sfdisk, FAT volumes made by mkfs.fat at their partitions' offsets, and in
# the utility partition (the first formatted one of type 12, 84 or a0) the
# boot files IO.SYS, MSDOS.SYS, a volume label and QVSTART.SYS, copied with
# mtools so that they stand in root entries 0 to 3. The image is built
# aside and moved into place whole.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: mkimage.sh -o IMAGE -s TOTAL_SECTORS -p PART [-p PART ...] [--no-velmar] [--no-boot-files] [--any-layout]
  PART is TYPE,START,SIZE[,FATBITS[,SECTORS_PER_CLUSTER[,ROOT_ENTRIES[,FATS]]]]
  (sectors of 512 bytes; TYPE in hex, with or without 0x; FATBITS 12 or 16
  formats the partition, 0 or absent leaves it unformatted; without
  SECTORS_PER_CLUSTER the smallest from 4 up that the partition's size
  allows; a utility partition the library could not mount is refused).
  --no-velmar      do not put the marker "Velmar" at boot-sector offset 495
  --no-boot-files  leave the utility partition's root empty
  --any-layout     build a utility partition the library cannot mount too
                   (for tests of its refusal)
USAGE
}

die() { echo "mkimage.sh: $*" >&2; exit 1; }

out=""; total=""; parts=(); velmar=1; bootfiles=1; anylayout=0
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out=$2; shift 2 ;;
    -s) total=$2; shift 2 ;;
    -p) parts+=("$2"); shift 2 ;;
    --no-velmar) velmar=0; shift ;;
    --no-boot-files) bootfiles=0; shift ;;
    --any-layout) anylayout=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[ -n "$out" ] && [ -n "$total" ] && [ ${#parts[@]} -gt 0 ] || { usage >&2; exit 2; }

# A type as sfdisk and the utility rule take it: hex digits, lower case,
# without 0x (12 and 0x12 are the same type).
type_of() { local t=${1,,}; t=${t#0x}; echo "${t#0}"; }

# The cluster size of a partition of SIZE sectors with FATBITS, when none
# is given: from 4 sectors up (down for a FAT16 too small for 4085 clusters)
# until the count of clusters suits the FAT type and the library's FAT of
# at most 128 sectors.
cluster_size() {
  local size=$1 fat=$2 spc=4 max
  if [ "$fat" = 12 ]; then max=4000; else max=32000; fi
  while [ $((size / spc)) -gt $max ] && [ $spc -lt 128 ]; do spc=$((spc * 2)); done
  if [ "$fat" = 16 ]; then
    while [ $((size / spc)) -lt 4200 ] && [ $spc -gt 1 ]; do spc=$((spc / 2)); done
  fi
  echo $spc
}

export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1
tmp=$(mktemp -d)
# The image is built under a name of its own beside IMAGE and moved over
# IMAGE only when it is whole: a failed build leaves no half-made image, and
# an image that stood at IMAGE stays as it was.
new=$(mktemp "$(dirname -- "$out")/.mkimage.XXXXXX")
trap 'rm -rf "$tmp"; rm -f "$new"' EXIT
truncate -s $((total * 512)) "$new"
{
  echo "label: dos"
  echo "unit: sectors"
  for p in "${parts[@]}"; do
    IFS=, read -r type start size _ <<<"$p"
    echo "start=$start, size=$size, type=$(type_of "$type")"
  done
} | sfdisk --no-reread --no-tell-kernel -q "$new" >"$tmp/sfdisk.log" 2>&1 ||
  die "sfdisk refused the partition table: $(grep -v '^$' "$tmp/sfdisk.log" | tail -n 1)"

# N bytes of a repeated line (yes ends by SIGPIPE, which is no failure here).
pattern() { yes "$1" | head -c "$2" || true; }

utility_done=0
for p in "${parts[@]}"; do
  IFS=, read -r type start size fat spc root fats <<<"$p"
  type=$(type_of "$type")
  fat=${fat:-0}
  [ "$fat" = 0 ] && continue
  utility=0
  case "$type" in 12|84|a0) [ $utility_done = 1 ] || utility=1 ;; esac
  spc=${spc:-$(cluster_size "$size" "$fat")}
  root=${root:-224}
  case "$spc" in 1|2|4|8|16|32|64|128) ;; *) die "partition $p: SECTORS_PER_CLUSTER must be 1, 2, 4, ... or 128, not $spc" ;; esac
  # The library's limits for the partition it mounts.
  mountable=$([ $utility = 1 ] && [ $anylayout = 0 ] && echo 1 || echo 0)
  if [ $mountable = 1 ] && [ "$fat" != 12 ] && [ "$fat" != 16 ]; then
    die "partition $p: the library mounts FAT12 and FAT16 only, not FAT$fat"
  fi
  if [ $mountable = 1 ] && [ "$root" -gt 512 ]; then
    die "partition $p: the library takes a root of at most 512 entries, not $root"
  fi
  if ! mkfs.fat -F "$fat" -s "$spc" -r "$root" -f "${fats:-2}" -h "$start" -a \
      --offset "$start" -S 512 "$new" $((size / 2)) >"$tmp/mkfs.log" 2>&1; then
    # Its own reason line, not its banner, warnings or usage text.
    why=$(sed -n 's/^mkfs\.fat: //p' "$tmp/mkfs.log" | head -n 1)
    die "partition $p: mkfs.fat: ${why:-$(grep -v '^$' "$tmp/mkfs.log" | tail -n 1)}"
  fi
  [ $utility = 1 ] || continue
  utility_done=1
  per_fat=$(od -An -tu2 -j $((start * 512 + 22)) -N2 "$new" | tr -d ' ')
  if [ $mountable = 1 ] && [ "$per_fat" -gt 128 ]; then
    die "partition $p: its FAT takes $per_fat sectors and the library mounts one of at most 128 (give more sectors per cluster)"
  fi
  if [ $velmar = 1 ] && [ "$type" = 12 ]; then
    printf 'Velmar' | dd of="$new" bs=1 seek=$((start * 512 + 495)) conv=notrunc status=none
  fi
  if [ $bootfiles = 1 ]; then
    img="$new@@$((start * 512))"
    pattern "IO.SYS of the utility partition" 5000 >"$tmp/IO.SYS"
    pattern "MSDOS.SYS" 300 >"$tmp/MSDOS.SYS"
    pattern "QVSTART.SYS starts the diagnostics" 9000 >"$tmp/QVSTART.SYS"
    mcopy -i "$img" "$tmp/IO.SYS" ::IO.SYS
    mcopy -i "$img" "$tmp/MSDOS.SYS" ::MSDOS.SYS
    mlabel -i "$img" ::KALUUTIL
    mcopy -i "$img" "$tmp/QVSTART.SYS" ::QVSTART.SYS
  fi
done
chmod 0644 "$new"
mv -f -- "$new" "$out"
