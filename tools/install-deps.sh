#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when
# they are missing, and fills the emulated Raspberry Pi's cache with its armhf
# kernel and busybox (tools/emulated-pi/fetch). Runs apt-get and dpkg as root,
# or through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake make g++ pkg-config
  libgtest-dev libgmock-dev googletest
  bubblewrap socat procps strace
  libmodbus-dev python3-pymodbus python3-serial-asyncio
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user-static binutils-arm-linux-gnueabihf
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  dpkg-dev file lintian systemd
  clang-format clang-tidy cppcheck
  qemu-system-arm device-tree-compiler cpio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# The emulated Pi's kernel and busybox are armhf packages.
new_arch=false
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "Adding the armhf architecture"
  "${sudo[@]}" dpkg --add-architecture armhf
  new_arch=true
fi
if [ ${#missing[@]} -gt 0 ] || $new_arch; then
  "${sudo[@]}" apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
tools/emulated-pi/fetch
