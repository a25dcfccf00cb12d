#!/usr/bin/env bash
# check-pe.sh BIN_DIR OBJDUMP - the Win32 deliverables' tables as the loader
# reads them: QvKalu.dll exports the 34 functions by name at their ordinals
# (KaLu_* 1-17, waKaLu_* 18-34, names undecorated), KaLuRefr.exe imports
# QvKalu.dll by ordinal only, SKTRAW32.DLL exports its two routines by plain
# name, and no file needs a DLL beside it that is not Windows' own.
set -euo pipefail
bin=$1 objdump=$2
fail=0
no() { echo "FAIL: $*"; fail=1; }

names=(is_present fopen fclose fgetc fputc fread fwrite delete rename findfirst findnext mkdir findfirstEx
  findnextEx rmdir resetContents getLastError)
expected=""
for i in "${!names[@]}"; do expected+="$((i + 1)) KaLu_${names[$i]}"$'\n'; done
for i in "${!names[@]}"; do expected+="$((i + 18)) waKaLu_${names[$i]}"$'\n'; done
dll=$("$objdump" -p "$bin/QvKalu.dll")
base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' <<<"$dll")
actual=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dll" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\([A-Za-z_@0-9]*\)$/\1 \2/p' |
  while read -r idx name; do echo "$((idx + base)) $name"; done | sort -n)
[ "$actual" = "$(printf '%s' "$expected" | sort -n)" ] || no "QvKalu.dll exports:"$'\n'"$actual"

for exe in KaLuRefr.exe; do
  imp=$("$objdump" -p "$bin/$exe" | sed -n '/DLL Name: QvKalu.dll/,/^$/p')
  [ -n "$imp" ] || no "$exe does not import QvKalu.dll"
  # Rows after the header: vma, then ordinal and member name; an ordinal
  # import has the high bit set in its vma and <none> as its name.
  rows=$(tail -n +3 <<<"$imp" | grep -v '^[[:space:]]*$' || true)
  [ "$(wc -l <<<"$rows")" -ge 11 ] || no "$exe imports too few functions: $rows"
  if grep -qv '<none>' <<<"$rows"; then no "$exe imports QvKalu.dll by name: $rows"; fi
  grep -q "^[[:space:]]*8000" <<<"$rows" || no "$exe imports without the ordinal flag: $rows"
done

skt=$("$objdump" -p "$bin/SKTRAW32.DLL" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
for f in CallReadPhysicalSector1 CallWritePhysicalSector1; do
  grep -q "\] $f\$" <<<"$skt" || no "SKTRAW32.DLL does not export $f by plain name: $skt"
done

for f in QvKalu.dll KaLuRefr.exe REFRxxxx.exe SKTRAW32.DLL; do
  deps=$("$objdump" -p "$bin/$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for d in $deps; do
    case "$d" in
      kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|shell32.dll) ;;
      wintrust.dll) [ "$f" = REFRxxxx.exe ] || no "$f needs $d" ;;
      qvkalu.dll) [ "$f" = KaLuRefr.exe ] || no "$f needs $d" ;;
      *) no "$f needs $d beside it" ;;
    esac
  done
done
for f in QvKalu.dll KaLuRefr.exe REFRxxxx.exe SKTRAW32.DLL; do
  fmt=$("$objdump" -p "$bin/$f" | sed -n 's/.*file format //p' | head -n1)
  case "$objdump" in
    i686*) [ "$fmt" = pei-i386 ] || no "$f is $fmt, not PE32" ;;
    *) [ "$fmt" = pei-x86-64 ] || no "$f is $fmt, not PE32+" ;;
  esac
done
echo "checked $bin"
exit $fail
