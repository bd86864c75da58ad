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
# Runs apt-get and dpkg as root, or through sudo; a normal user without sudo
# is told in one line to run it as root once. Ctrl-C ends it once the command
# that runs has ended (apt-get lets dpkg finish the packages it has begun).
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
  # tools/lint.sh: git lists the sources it checks.
  git
  libgtest-dev libgmock-dev googletest
  socat procps strace
  libmodbus-dev python3-pymodbus python3-serial-asyncio
  clang libclang-rt-dev
  g++-arm-linux-gnueabihf qemu-user-static binutils-arm-linux-gnueabihf
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  dpkg-dev file lintian systemd
  # The Debian packages (tools/package.sh): debhelper and the cross build
  # essentials, and build-essential, which dpkg-buildpackage asks of every
  # build (dpkg-dev only recommends it); the targets' C libraries through
  # multiarch, for dh_shlibdeps; a signed apt repository (apt-utils, gnupg)
  # and piuparts for the install tests.
  debhelper dh-strip-nondeterminism build-essential crossbuild-essential-armhf crossbuild-essential-arm64
  libc6:armhf libgcc-s1:armhf libc6:arm64 libgcc-s1:arm64
  apt-utils gnupg piuparts
  clang-format clang-tidy cppcheck
  qemu-system-arm device-tree-compiler cpio
  # arch-test: mmdebstrap's check of the architectures it can run (only
  # recommended, so not installed with it here).
  mmdebstrap arch-test kmod e2fsprogs
  prometheus
  gcc-aarch64-linux-gnu xz-utils
)
# Debian 13 renamed these two in its 64-bit time transition; the libraries
# are the same.
if ! $demo; then
  # shellcheck source=/dev/null
  case $(. /etc/os-release && echo "${VERSION_CODENAME:-}") in
    bookworm) packages+=(libelf1 libssl3) ;;
    *) packages+=(libelf1t64 libssl3t64) ;;
  esac
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done

# The emulated Pi's kernel and busybox are armhf packages; the packages'
# cross builds take the C library of armhf and arm64.
new_arches=()
for arch in armhf arm64; do
  if ! $demo && ! dpkg --print-foreign-architectures | grep -qx $arch; then
    new_arches+=("$arch")
  fi
done

sudo=()
if [ "$(id -u)" -ne 0 ] && { [ ${#missing[@]} -gt 0 ] || [ ${#new_arches[@]} -gt 0 ]; }; then
  command -v sudo >/dev/null || {
    echo "install-deps: installing needs root, and there is no sudo: run" \
      "'tools/install-deps.sh${1:+ $1}' as root once (su -c), or install sudo" >&2
    exit 1
  }
  sudo=(sudo)
fi
# Ctrl-C: no further step once the one that runs has ended, whatever it ended
# with (apt-get may finish dpkg's work and succeed); the caller learns of it.
trap 'trap - INT; kill -INT $$' INT
export DEBIAN_FRONTEND=noninteractive
new_arch=false
for arch in "${new_arches[@]}"; do
  echo "Adding the $arch architecture"
  "${sudo[@]}" dpkg --add-architecture "$arch"
  new_arch=true
done
if [ ${#missing[@]} -gt 0 ] || $new_arch; then
  "${sudo[@]}" apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
$demo || tools/emulated-pi/fetch
