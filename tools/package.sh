#!/usr/bin/env bash
# Builds kelmor-poll for 32-bit (armhf) and 64-bit (arm64) Raspberry Pi OS
# with Debian's cross compilers and the hardening flags of dpkg-buildflags,
# and writes the Debian packages with CPack:
#   dist/kelmor-poll_<version>_armhf.deb
#   dist/kelmor-poll_<version>_arm64.deb
# The build folders are build-deb-armhf and build-deb-arm64; dist/ is
# KELMOR_DIST_DIR if set.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -n "${KELMOR_SKIP_DEPS:-}" ] || tools/install-deps.sh

dist=${KELMOR_DIST_DIR:-$PWD/dist}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
mkdir -p "$dist"

# Debian architecture and cross toolchain file of each package.
declare -A toolchains=(
  [armhf]=cmake/toolchains/arm-linux-gnueabihf.cmake
  [arm64]=cmake/toolchains/aarch64-linux-gnu.cmake
)

# flags ARCH NAME: Debian's build flags of that name for that architecture.
flags() { DEB_HOST_ARCH=$1 DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$2"; }

for arch in armhf arm64; do
  build=build-deb-$arch
  # A fresh folder: cached flags of an earlier run do not linger.
  rm -rf "$build"
  CXXFLAGS="$(flags $arch CPPFLAGS) $(flags $arch CXXFLAGS)" LDFLAGS=$(flags $arch LDFLAGS) \
    cmake -S . -B "$build" --toolchain "${toolchains[$arch]}" \
    -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF
  cmake --build "$build" -j "$jobs"
  cpack --config "$build/CPackConfig.cmake" -B "$build/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$dist"
done
ls -l "$dist"/kelmor-poll_*.deb
