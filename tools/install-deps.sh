#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when
# they are missing. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  bubblewrap socat procps
  mbpoll libmodbus-dev python3-pymodbus
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user-static binutils-arm-linux-gnueabihf
  clang-format clang-tidy cppcheck
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
