#!/usr/bin/env bash
# reproducible.sh SOURCE BUILD [CMAKE-OPTION ...] - builds the deliverables a
# second time from a copy of the sources in another folder (other paths for
# both the sources and the build) and compares every file of BUILD/bin with
# its rebuilt twin byte for byte. With a Linux build, the package that
# mkpackage makes of each build's runner and members is compared too. The
# rebuild takes the original build's type; options naming a file of SOURCE
# (a toolchain file) are turned to the copy's. Exit 0 when all are equal,
# 1 naming each file that differs.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
shift 2
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/kalu-rebuild.XXXXXX")
trap 'rm -rf "$work"' EXIT
copy=$work/other-sources
mkdir -p "$copy"
# The files of the commit and any not yet committed, never a build folder.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$copy"
else
  tar -C "$source_dir" --exclude='./build*' -cf - . | tar -xf - -C "$copy"
fi

options=()
for o in "$@"; do options+=("${o//$source_dir/$copy}"); done
deliverables=()
for f in "$build_dir"/bin/*; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  deliverables+=("${name%.*}")
done
[ ${#deliverables[@]} -gt 0 ] || { echo "no deliverables in $build_dir/bin"; exit 1; }

rebuilt=$work/elsewhere/build
start=$SECONDS
if ! { cmake -S "$copy" -B "$rebuilt" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE="$build_type" "${options[@]}" &&
       cmake --build "$rebuilt" -j2 --target "${deliverables[@]}"; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
echo "second build of ${deliverables[*]}: $((SECONDS - start)) s"

status=0
for f in "$build_dir"/bin/*; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  if cmp -s "$f" "$rebuilt/bin/$name"; then
    echo "same: $name"
  else
    echo "DIFFERS: $name ($(cmp "$f" "$rebuilt/bin/$name" 2>&1 | head -1))"
    status=1
  fi
done

# The package: the same runner and members in the same order give the same
# bytes, whichever folder they were built in.
if [ -x "$build_dir/bin/mkpackage" ]; then
  for side in "$build_dir/bin" "$rebuilt/bin"; do
    "$build_dir/bin/mkpackage" build -o "$work/$(echo "$side" | md5sum | cut -c1-8).exe" --runner "$side/REFRxxxx.exe" \
      --any-members "$side/QvKalu.dll" "$side/SKTRAW32.DLL" "$side/KaLuRefr.exe"
  done
  if cmp -s "$work"/*.exe; then echo "same: the package"; else echo "DIFFERS: the package"; status=1; fi
fi
exit $status
