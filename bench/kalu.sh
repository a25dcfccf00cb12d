#!/usr/bin/env bash
# kalu.sh - the kalu tool itself (process start, planning, the library)
# against mtools as people use them, in paired rounds (kalu, then the peer,
# each on a freshly made, fully written image): 400 files into the root,
# 2,000 and 500 files into a new folder, one 32 MiB file written and read
# back, and `kalu info` on a partition that holds a 1,000-file release
# (against mdir -/ of it, which walks the same folders). Each timing is of
# the command alone (the peer's mmd and mcopy timed apart and added), read
# off the shell's own clock. Prints the median
# ratio kalu/peer with its range per row. KALU_BENCH_ROUNDS sets the rounds
# (5 at least).
source "$(dirname "$0")/common.sh"
k() { "$B/bin/kalu" -d "$work/k.img" "$@"; }
m() { echo "$work/m.img@@$off"; }
declare -A R T
add() {
  R[$1]+="$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.4f", a / b }')"$'\n'
  T[$1]+="$2 $3"$'\n'
}
med() {
  sort -g | awk -v f="$1" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf f " " f " " f "\n", m, v[1], v[NR] }'
}

echo "preparing inputs..." >&2
fill "$work/small" 400 64
fill "$work/s2000" 2000 8
mkdir -p "$work/s500" "$work/big" "$work/out" && cp "$work"/s2000/F{1..500}.DAT "$work/s500/"
head -c $((32 * 1024 * 1024)) /dev/urandom >"$work/big/BIG.BIN"
mkdir -p "$work/rel" && printf '[FenoCraft]\r\nVersion=BENCH\r\n' >"$work/rel/kaluconf.ini"
for d in $(seq 1 20); do fill "$work/rel/DIR$d" 50 64; done
part "$work/installed.img"
"$B/bin/kalu" -d "$work/installed.img" put -r "$work/rel" '\'

for r in $(seq 1 "$rounds"); do
  echo "round $r of $rounds..." >&2
  part "$work/k.img"; part "$work/m.img"; sync
  a=$(timed k put -r "$work/small" '\'); b=$(timed mcopy -i "$(m)" "$work"/small/* ::); add root "$a" "$b"
  part "$work/k.img"; part "$work/m.img"; sync
  a=$(timed k put -r "$work/s2000" '\SUB'); b=$(plus "$(timed mmd -i "$(m)" ::SUB)" "$(timed mcopy -i "$(m)" "$work"/s2000/* ::SUB)")
  add sub2000 "$a" "$b"
  part "$work/k.img"; part "$work/m.img"; sync
  a=$(timed k put -r "$work/s500" '\SUB'); b=$(plus "$(timed mmd -i "$(m)" ::SUB)" "$(timed mcopy -i "$(m)" "$work"/s500/* ::SUB)")
  add sub500 "$a" "$b"
  part "$work/k.img"; part "$work/m.img"; sync
  a=$(timed k put "$work/big/BIG.BIN" '\'); b=$(timed mcopy -i "$(m)" "$work/big/BIG.BIN" ::); add bigw "$a" "$b"
  rm -f "$work/out"/*
  a=$(timed k get '\BIG.BIN' "$work/out/K.BIN"); b=$(timed mcopy -n -i "$(m)" ::BIG.BIN "$work/out/M.BIN"); add bigr "$a" "$b"
  cmp -s "$work/out/K.BIN" "$work/big/BIG.BIN" && cmp -s "$work/out/M.BIN" "$work/big/BIG.BIN" || { echo "read-back differs" >&2; exit 1; }
  a=$(timed "$B/bin/kalu" -d "$work/installed.img" info); b=$(timed mdir -/ -i "$work/installed.img@@$off" ::); add info "$a" "$b"
done

row() {  # key, work, peer
  read -r md lo hi < <(printf '%s' "${R[$1]}" | med "%.2f")
  to=$(printf '%s' "${T[$1]}" | awk '{ print $1 }' | med "%.3f" | awk '{ print $1 }')
  tp=$(printf '%s' "${T[$1]}" | awk '{ print $2 }' | med "%.3f" | awk '{ print $1 }')
  printf '| %s | %s | %s (%s–%s) | %s s / %s s |\n' "$2" "$3" "$md" "$lo" "$hi" "$to" "$tp"
}
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; $rounds rounds; kalu from $B"
echo
echo "| work through kalu | peer | ratio kalu/peer, median (range) | median kalu / peer |"
echo "|---|---|---|---|"
row root "400 files into the root (put -r)" "mcopy"
row sub2000 "2,000 files into a new folder (put -r)" "mmd + mcopy"
row sub500 "500 files into a new folder (put -r)" "mmd + mcopy"
row bigw "write one 32 MiB file" "mcopy"
row bigr "read it back (get)" "mcopy -n"
row info "kalu info on a partition holding 1,000 files in 20 folders" "mdir -/"
