#!/usr/bin/env bash
# all.sh - every measurement in one command: builds Release in its own
# folder, then runs each row as paired rounds (ours, then the peer on the
# same kind of freshly made, fully written image), interleaved, and prints
# a Markdown table of the median ratio ours/peer with its range and the
# goal. The file rows time `kalu` itself as people run it (its start, its
# planning, the library), each command alone on the shell's clock.
# KALU_BENCH_ROUNDS sets the rounds (5 at least); KALU_BENCH_ROWS=kalu runs
# only the rows of `kalu`.
source "$(dirname "$0")/common.sh"
img() { echo "$work/$1.img@@$off"; }
lib() { KALU_PHYSICALDRIVE0="$work/lib.img" "$@"; }
kb="$B/bench/kalubench"
k() { "$B/bin/kalu" -d "$work/lib.img" "$@"; }
only_kalu() { [ "${KALU_BENCH_ROWS:-}" = kalu ]; }

# Median, minimum and maximum of the numbers on standard input.
stats() { median_range "%.2f"; }
stats3() { median_range "%.3f"; }
median_range() {
  sort -g | awk -v f="$1" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf f " " f " " f "\n", m, v[1], v[NR] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }

declare -A R  # row -> ratios, one a line
declare -A T  # row -> "ours peer" seconds, one pair a line
add() {  # row, ours, peer
  R[$1]+="$(ratio "$2" "$3")"$'\n'
  T[$1]+="$2 $3"$'\n'
}

echo "preparing inputs..." >&2
mkdir -p "$work/big" "$work/out"
head -c $((32 * 1024 * 1024)) /dev/urandom >"$work/big/BIG.BIN"
fill "$work/small" 400 64
fill "$work/s2000" 2000 8
mkdir -p "$work/s500" && cp "$work"/s2000/F{1..500}.DAT "$work/s500/"
deep="$work/deep"
d="$deep"
for level in 1 2 3 4 5 6 7 8; do d="$d/LEVEL$level"; fill "$d" 25 32; done

# The release, a partition it is put on (for `kalu info`), and the package
# for the install and the runner rows.
mkdir -p "$work/rel" "$work/pkg"
printf '[FenoCraft]\r\nVersion=BENCH\r\n' >"$work/rel/kaluconf.ini"
for dd in $(seq 1 20); do fill "$work/rel/DIR$dd" 50 64; done
part "$work/installed.img"
"$B/bin/kalu" -d "$work/installed.img" put -r "$work/rel" '\' >/dev/null
instimg() { mkfull "$1" -s 220000 -p 6,2048,20480,16,4,512 -p 84,22528,196608,16,8,512; }
if ! only_kalu; then
  (cd "$work/rel" && zip -qr "$work/vFC_KaLu.zip" .)
  cp "$B"/bin/KaLuRefr.exe "$B"/bin/QvKalu.dll "$work/vFC_KaLu.zip" "$work/pkg/"
  cp "$(command -v unzip)" "$work/pkg/unzip.exe"
  mkdir -p "$work/temp" "$work/copy"
  make_runner_package
fi
m="$work/members"

peer_install() {
  (cd "$work" && unzip -qq -d "$work/expanded" vFC_KaLu.zip && mcopy -s -i "$(img mt)" "$work/expanded"/* :: &&
    rm -rf "$work/expanded")
}
mount_calls=()

for r in $(seq 1 "$rounds"); do
  echo "round $r of $rounds..." >&2
  # One 32 MiB file written, then read back.
  part "$work/lib.img"; part "$work/mt.img"; sync
  a=$(timed k put "$work/big/BIG.BIN" '\'); b=$(timed mcopy -i "$(img mt)" "$work/big/BIG.BIN" ::); add bigw "$a" "$b"
  cp "$work/lib.img" "$work/dd.img"; sync
  c=$(timed dd if="$work/big/BIG.BIN" of="$work/dd.img" bs=1M seek=$((off + 8 * 4096)) oflag=seek_bytes conv=notrunc status=none)
  add bigw_floor "$c" "$b"
  rm -f "$work/out"/*
  a=$(timed k get '\BIG.BIN' "$work/out/BIG.BIN"); cmp -s "$work/out/BIG.BIN" "$work/big/BIG.BIN" || { echo "read-back differs" >&2; exit 1; }
  b=$(timed mcopy -n -i "$(img mt)" ::BIG.BIN "$work/out/MT.BIN"); add bigr "$a" "$b"
  c=$(timed dd if="$work/dd.img" of=/dev/null bs=1M skip=$((off + 8 * 4096)) count=32 iflag=skip_bytes status=none)
  add bigr_floor "$c" "$b"
  rm -f "$work/dd.img"

  # 400 small files into the root; then a first attach of that partition
  # (its read calls counted by the library's own trace).
  part "$work/lib.img"; part "$work/mt.img"; sync
  a=$(timed k put -r "$work/small" '\'); b=$(timed mcopy -i "$(img mt)" "$work/small"/* ::); add small "$a" "$b"
  mount_calls+=("$(lib "$kb" mount)")
  a=$(timed k ls '\'); b=$(timed mdir -i "$(img lib)" ::); add mount "$a" "$b"

  # `kalu info` on a partition that holds the 1,000-file release, against
  # mdir -/ of it, which walks the same folders.
  a=$(timed "$B/bin/kalu" -d "$work/installed.img" info); b=$(timed mdir -/ -i "$work/installed.img@@$off" ::)
  add info "$a" "$b"

  if ! only_kalu; then
    # The same 400 files, every image write synchronous on both sides; the
    # write calls of each side counted.
    part "$work/lib.img"; part "$work/mt.img"; sync
    rm -f "$work/wlib" "$work/wmt"
    a=$(timed syncrun "$work/lib.img" "$work/wlib" "$B/bin/kalu" -d "$work/lib.img" put -r "$work/small" /)
    b=$(timed syncrun "$work/mt.img" "$work/wmt" mcopy -i "$(img mt)" "$work/small"/* ::)
    add syncsmall "$a" "$b"
    perfile="$(awk '{ printf "%.2f", $1 / 400 }' "$work/wlib") / $(awk '{ printf "%.2f", $1 / 400 }' "$work/wmt")"
  fi

  # 500 and 2,000 small files into one new subdirectory.
  part "$work/lib.img"; part "$work/mt.img"; sync
  a5=$(timed k put -r "$work/s500" '\SUB')
  b=$(plus "$(timed mmd -i "$(img mt)" ::SUB)" "$(timed mcopy -i "$(img mt)" "$work"/s500/* ::SUB)")
  add sub500 "$a5" "$b"
  part "$work/lib.img"; part "$work/mt.img"; sync
  a=$(timed k put -r "$work/s2000" '\SUB')
  b=$(plus "$(timed mmd -i "$(img mt)" ::SUB)" "$(timed mcopy -i "$(img mt)" "$work"/s2000/* ::SUB)")
  add sub "$a" "$b"
  add linear "$a" "$a5"

  # A deep tree: 8 levels of 25 files.
  part "$work/lib.img"; part "$work/mt.img"; sync
  a=$(timed k put -r "$deep" '\'); b=$(timed mcopy -s -i "$(img mt)" "$deep"/* ::); add deep "$a" "$b"

  only_kalu && continue
  # The install of a 1,000-file release.
  instimg "$work/lib.img"; instimg "$work/mt.img"; sync
  off_keep=$off; off=$((22528 * 512))
  a=$(cd "$work/pkg" && timed env KALU_PHYSICALDRIVE0="$work/lib.img" ./KaLuRefr.exe /S "$work/pkg" -MkfwLhfsj_Prawv)
  b=$(timed peer_install); add install "$a" "$b"
  off=$off_keep

  # The runner unpacking its package, against cp of the members and cat of
  # the package.
  rm -rf "$work/copy"/* "$work/temp"/*; sync
  a=$(TEMP="$work/temp" timed "$work/REFR0203.exe" /S); b=$(timed cp "$m"/* "$work/copy/"); add runner "$a" "$b"
  rm -rf "$work/copy"/*
  c=$(timed sh -c "cat '$work/REFR0203.exe' >'$work/copy/all'"); add runner_floor "$c" "$b"
  rm -rf "$work/copy"/*

  # CRC-32 against zlib: MB/s of each, so the ratio is of throughput.
  read -r ours zl < <("$B"/bench/crcbench | awk '{ print $3, $6 }')
  add crc "$ours" "$zl"
done

row() {  # key, work, peer, goal, limit[, unit of the time column]
  read -r med lo hi < <(printf '%s' "${R[$1]}" | stats)
  to=$(printf '%s' "${T[$1]}" | awk '{ print $1 }' | stats3 | awk '{ print $1 }')
  tp=$(printf '%s' "${T[$1]}" | awk '{ print $2 }' | stats3 | awk '{ print $1 }')
  local u=${6:-s}
  printf '| %s | %s | %s (%s–%s) | %s %s / %s %s | %s | %s |\n' "$2" "$3" "$med" "$lo" "$hi" "$to" "$u" "$tp" "$u" "$4" "$5"
}
floor() { printf '%s' "${R[$1]}" | stats | awk '{ print $1 }'; }
calls=$(printf '%s\n' "${mount_calls[@]}" | sort -n | uniq | paste -sd/)

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores, $(uname -sr); $rounds rounds"
echo
echo "| work | peer | ratio ours/peer, median (range) | median ours / peer | goal | limit (its ratio to the peer) |"
echo "|---|---|---|---|---|---|"
row small "400 files of 1 to 64 KiB into the root (\`kalu put -r\`)" mcopy "≤ 1.0" "process start; the 4 writes of each file"
row sub "2,000 files of 1 to 8 KiB into a new folder" "mmd + mcopy" "≤ 0.8" "as the root row"
row sub500 "500 of them into a new folder" "mmd + mcopy" "≤ 1.2" "as the root row"
row linear "the same, 2,000 files against 500 (ours)" "—" "≤ 4.5" "4.0 (linear)"
row deep "a deep tree, 8 levels × 25 files" "mcopy -s" "≤ 1.0" "as the root row"
row bigw "write one 32 MiB file (\`kalu put\`)" mcopy "≤ 0.9" "dd bs=1M: $(floor bigw_floor)"
row bigr "read it back (\`kalu get\`)" "mcopy -n" "≤ 0.92" "dd bs=1M: $(floor bigr_floor)"
row info "\`kalu info\` on a partition holding a 1,000-file release" "mdir -/" "≤ 0.9" "process start"
row mount "\`kalu ls\` of the 96 MiB FAT16 partition just written (a first attach and mount; library read calls: $calls)" mdir "≤ 8 read calls" "4 read calls: MBR, boot sector, FAT, root"
only_kalu && exit 0
row syncsmall "400 files into the root, every image write synchronous (O_SYNC) on both sides; write calls per file $perfile" mcopy "—" "the writes per file: data with the last sector, each FAT copy, the entry"
row install "install of a 1,000-file release" "unzip + mcopy -s + removal of the unpacked tree" "≤ 0.8" "unzip"
row runner "runner unpacking its package (30 MB member)" cp "≤ 1.3" "cat of the package: $(floor runner_floor)"
row crc "CRC-32 throughput" "zlib's crc32" "≥ 1.0" "memory bandwidth" MB/s
