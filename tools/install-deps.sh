#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are
# missing, and fills the emulated Raspberry Pi's cache with its armhf kernel
# and busybox (tools/emulated-pi/fetch). The Debian systems of the emulated
# Pi 3 are built when the install stage first needs them
# (tools/emulated-pi/system-image), the emulated SC16IS752's kernel modules
# when the sc16is752 stage first needs them (tools/emulated-pi/sc16is752-modules,
# cross-compiled with gcc-aarch64-linux-gnu against the kernel's packages of the
# same version, which it downloads itself; their kbuild tools need libelf1 and
# libssl3). With --demo, only what tools/demo.sh
# needs: a build without the tests and the board sandbox, nothing for ARM.
# Runs apt-get and dpkg as root, or through sudo.
#
#   tools/install-deps.sh          everything tools/test.sh runs
#   tools/install-deps.sh --demo   cmake, make, g++ and bubblewrap alone
set -euo pipefail
cd "$(dirname "$0")/.."

demo=false
case ${1:-} in
  "") ;;
  --demo) demo=true ;;
  *) echo "usage: tools/install-deps.sh [--demo]" >&2; exit 2 ;;
esac

# The program and the simulator, built without the tests, and the board
# sandbox that the demo runs the program in.
packages=(cmake make g++ bubblewrap)
$demo || packages+=(
  pkg-config
  libgtest-dev libgmock-dev googletest
  socat procps strace
  libmodbus-dev python3-pymodbus python3-serial-asyncio
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user-static binutils-arm-linux-gnueabihf
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  dpkg-dev file lintian systemd
  # The Debian packages (tools/package.sh): debhelper and the cross build
  # essentials; the targets' C libraries through multiarch, for
  # dh_shlibdeps; a signed apt repository (apt-utils, gnupg) and piuparts
  # for the install tests.
  debhelper dh-strip-nondeterminism crossbuild-essential-armhf crossbuild-essential-arm64
  libc6:armhf libgcc-s1:armhf libc6:arm64 libgcc-s1:arm64
  apt-utils gnupg piuparts
  clang-format clang-tidy cppcheck
  qemu-system-arm device-tree-compiler cpio
  # arch-test: mmdebstrap's check of the architectures it can run (only
  # recommended, so not installed with it here).
  mmdebstrap arch-test kmod e2fsprogs
  prometheus
  gcc-aarch64-linux-gnu libelf1 libssl3 xz-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# The emulated Pi's kernel and busybox are armhf packages; the packages'
# cross builds take the C library of armhf and arm64.
new_arch=false
for arch in armhf arm64; do
  if ! $demo && ! dpkg --print-foreign-architectures | grep -qx $arch; then
    echo "Adding the $arch architecture"
    "${sudo[@]}" dpkg --add-architecture $arch
    new_arch=true
  fi
done
if [ ${#missing[@]} -gt 0 ] || $new_arch; then
  "${sudo[@]}" apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
$demo || tools/emulated-pi/fetch
