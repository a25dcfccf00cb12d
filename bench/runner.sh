#!/usr/bin/env bash
# runner.sh - the runner unpacking a package of about 30 MB (its updater a
# stand-in that ends at once), against cp of the same members and unzip -t of
# the archive, in one run; then CRC-32 throughput against zlib's crc32.
source "$(dirname "$0")/common.sh"
mkdir -p "$work/temp" "$work/copy"
make_runner_package
m="$work/members"
size=$(stat -c %s "$work/REFR0203.exe")
sync
t0=$(now); TEMP="$work/temp" "$work/REFR0203.exe" /S; t1=$(now)
cp "$m"/* "$work/copy/"; t2=$(now)
unzip -tqq "$m/vFC_KaLu.zip"; t3=$(now)
run=$(echo "$t1 - $t0" | bc -l); cp=$(echo "$t2 - $t1" | bc -l); uz=$(echo "$t3 - $t2" | bc -l)
printf 'unpack %d MB        runner %7.3f s   cp %7.3f s (ratio %5.2f)   unzip -t %7.3f s (ratio %5.2f)\n' \
  $((size / 1000000)) "$run" "$cp" "$(echo "$run / $cp" | bc -l)" "$uz" "$(echo "$run / $uz" | bc -l)"
"$B"/bench/crcbench
