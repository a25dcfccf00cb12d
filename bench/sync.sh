#!/usr/bin/env bash
# sync.sh - one round of the synchronous row of all.sh: 400 files of 1 to
# 64 KiB into the root through kalu itself and through mcopy, every write to
# each image synchronous (syncshim.so), with the write calls per file.
source "$(dirname "$0")/common.sh"
start=2048
mkdir -p "$work/small"
for i in $(seq 1 400); do head -c $(( (RANDOM % 64 + 1) * 1024 - RANDOM % 1000 )) /dev/urandom >"$work/small/F$i.DAT"; done
mkfull "$work/lib.img" -s 140000 --no-boot-files -p a0,$start,120000,16,4,512
mkfull "$work/mt.img" -s 140000 --no-boot-files -p a0,$start,120000,16,4,512
sync
t0=$(now); syncrun "$work/lib.img" "$work/wlib" "$B/bin/kalu" -d "$work/lib.img" put -r "$work/small" /; t1=$(now)
lib=$(echo "$t1 - $t0" | bc -l)
t0=$(now); syncrun "$work/mt.img" "$work/wmt" mcopy -i "$work/mt.img@@$((start * 512))" "$work/small"/* ::; t1=$(now)
mt=$(echo "$t1 - $t0" | bc -l)
printf 'kalu %7.3f s (%s writes)   mcopy %7.3f s (%s writes)   ratio %5.2f   writes per file %.2f / %.2f\n' \
  "$lib" "$(cat "$work/wlib")" "$mt" "$(cat "$work/wmt")" "$(echo "$lib / $mt" | bc -l)" \
  "$(echo "$(cat "$work/wlib") / 400" | bc -l)" "$(echo "$(cat "$work/wmt") / 400" | bc -l)"
