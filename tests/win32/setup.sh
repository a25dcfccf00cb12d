#!/usr/bin/env bash
# setup.sh PREFIX - prepares the Win32 suite's test data inside the Wine
# prefix's drive C: (programs on Z: that ask for volume information make Wine
# complain), made with the Linux tools: the standard test disk, and pd0.img,
# which $PREFIX/dosdevices/physicaldrive0 points at so that \\.\PhysicalDrive0
# opens without any test variable.
set -euo pipefail
prefix=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
"$here/tools/wine-run.sh" "$prefix" cmd /c exit 0 >/dev/null 2>&1 || true  # makes the prefix
data=$prefix/drive_c/kalu-tests
rm -rf "$data"
mkdir -p "$data"
"$here/tools/mkimage.sh" -o "$data/standard.img" -s 65536 -p 6,2048,20480,16,4,512 -p 12,22528,20480,12,8,224 >/dev/null
cp "$data/standard.img" "$data/pd0.img"
ln -sfn "$data/pd0.img" "$prefix/dosdevices/physicaldrive0"
echo "test data in $data"
