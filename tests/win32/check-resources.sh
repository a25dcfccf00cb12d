#!/usr/bin/env bash
# check-resources.sh PREFIX BIN_DIR TEST_BIN_DIR - each Win32 file's version
# resource and manifest as Windows' own version and resource calls read them
# (resinfo.exe under wine64): every file names its version, the product's
# version, its own file name and the maker; the package runner asks for
# administrator rights, the updater and kalu.exe run as the invoker, the
# programs name five Windows versions, the DLLs carry no manifest.
set -euo pipefail
prefix=$1 bin=$2 testbin=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$prefix/drive_c/kalu-resources
rm -rf "$work" && mkdir -p "$work"
files=(REFRxxxx.exe KaLuRefr.exe QvKalu.dll SKTRAW32.DLL kalu.exe)
for f in "${files[@]}"; do cp "$bin/$f" "$work/"; done
cp "$testbin/resinfo.exe" "$work/"
actual=$(cd "$work" && "$here/tools/wine-run.sh" "$prefix" resinfo.exe "${files[@]}" | tr -d '\r')
company="company FenoCraft Corporation"
expected="REFRxxxx.exe: version 2.2.0.0 file B.02.00 product B.02.03 original REFRxxxx.exe $company manifest requireAdministrator supportedOS=5
KaLuRefr.exe: version 2.2.3.0 file B.02.03 product B.02.03 original KaLuRefr.exe $company manifest asInvoker supportedOS=5
QvKalu.dll: version 2.2.3.0 file B.02.03 product B.02.03 original QvKalu.dll $company manifest none
SKTRAW32.DLL: version 2.2.3.0 file B.02.03 product B.02.03 original SKTRAW32.DLL $company manifest none
kalu.exe: version 2.2.3.0 file B.02.03 product B.02.03 original kalu.exe $company manifest asInvoker supportedOS=5"
if [ "$actual" != "$expected" ]; then
  echo "FAIL: resources as Windows reads them:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "resources of ${files[*]}: ok"
