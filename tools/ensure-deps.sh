#!/usr/bin/env bash
# ensure-deps.sh - installs with apt-get whatever the build, the tests and the
# demo need and this machine lacks (OpenSSL's libcrypto and osslsigncode for
# mkpackage's signatures, ansible-core and ansible-lint for the rollout
# playbook and its fleet test), and the packages named as arguments (after
# --no-recommends: installed without their recommendations).
set -euo pipefail
extra=()
if [ "${1:-}" = --no-recommends ]; then extra=(--no-install-recommends); shift; fi
need=()
for pkg in cmake g++ make libgtest-dev zlib1g-dev dosfstools mtools fdisk zip unzip util-linux bc libssl-dev openssl \
  osslsigncode ansible-core ansible-lint "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
echo "Installing: ${need[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${extra[@]}" "${need[@]}" >/dev/null
