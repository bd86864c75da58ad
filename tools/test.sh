#!/usr/bin/env bash
# Runs the whole test suite on a fresh Debian 12 or 13 machine: installs what is
# missing, then builds and tests the host build (warnings as errors), checks
# the sources with the linters, runs the suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer, gives each fuzz target a short run, and
# runs the suite on the 32-bit and the 64-bit ARM builds under emulation,
# builds the Debian packages and checks them, and runs the 32-bit ARM program
# on an emulated Raspberry Pi with a real Linux kernel (the pi tests), and
# installs both packages under systemd on an emulated Pi 3 with Debian 13
# and Debian 12 systems (the install tests), and runs the program on the
# emulated Pi 3 against an emulated SC16IS752 under the kernel's own
# sc16is7xx driver (the sc16is752 tests).
# KELMOR_TEST_STAGES picks stages, e.g. KELMOR_TEST_STAGES="host lint".
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

stages=${KELMOR_TEST_STAGES:-host lint sanitize fuzz arm arm64 package pi install sc16is752}
build=${KELMOR_BUILD_DIR:-build}
arm_build=${KELMOR_ARM_BUILD_DIR:-build-arm}
# Where tools/package.sh writes the packages and the package tests read them.
export KELMOR_DIST_DIR=${KELMOR_DIST_DIR:-$PWD/dist}
jobs=$(nproc)
# Many tests spend their time waiting on a simulated bus, not computing.
test_jobs=$((jobs < 8 ? 8 : jobs))

configure_host() {
  cmake -S . -B "$build" -DBUILD_TESTING=ON -DKELMOR_WERROR=ON -DKELMOR_DIST_DIR="$KELMOR_DIST_DIR"
}
build_host() {
  configure_host
  cmake --build "$build" -j "$jobs"
}
host() {
  build_host
  ctest --test-dir "$build" -j "$test_jobs" --output-on-failure --timeout 300 -LE 'package|pi|install|sc16is752'
}
lint() { tools/lint.sh "$build"; }
sanitize() { tools/test-sanitize.sh -j "$test_jobs" -LE 'package|pi|install|sc16is752'; }
fuzz() { tools/fuzz.sh; }
arm() { KELMOR_SKIP_DEPS=1 tools/test-arm.sh arm -j "$test_jobs"; }
arm64() { KELMOR_SKIP_DEPS=1 tools/test-arm.sh arm64 -j "$test_jobs"; }
# The packages in dist/, written once a run: the package, pi and install
# stages all take them.
# The same sources as the older release that the upgrade tests start from
# (piuparts, the install tests) come beside them.
packaged=false
make_packages() {
  if ! $packaged; then
    KELMOR_SKIP_DEPS=1 tools/package.sh
    [ -f "$build/CMakeCache.txt" ] || configure_host
    local older
    older=$(sed -n 's/^KELMOR_DEB_OLDER_VERSION:INTERNAL=//p' "$build/CMakeCache.txt")
    KELMOR_SKIP_DEPS=1 KELMOR_DEB_VERSION=$older KELMOR_DEB_BUILD_DIR=$PWD/build-deb-older tools/package.sh
  fi
  packaged=true
}
# The package checks are tests of the host build that read dist/.
package() {
  make_packages
  [ -f "$build/CTestTestfile.cmake" ] || configure_host
  ctest --test-dir "$build" -j 2 --output-on-failure --no-tests=error -L package
}
# The program of the armhf package, as a Pi user installs it, in the emulated
# Pi against the host build's simulator; the ARM build gives the guest's test
# helper. Builds first (up to date already after the earlier stages).
pi() {
  build_host
  cmake --preset arm -B "$arm_build"
  cmake --build "$arm_build" -j "$jobs" --target kelmor-pi-helper
  make_packages
  local version unpacked
  version=$(dpkg-parsechangelog -SVersion)
  unpacked=$(realpath "$build")/pi-package
  rm -rf "$unpacked"
  dpkg-deb -x "$KELMOR_DIST_DIR/kelmor-poll_${version}_armhf.deb" "$unpacked"
  KELMOR_ARM_BUILD_DIR=$(realpath "$arm_build") KELMOR_PI_PROGRAM=$unpacked/usr/bin/kelmor-poll \
    ctest --test-dir "$build" -L pi --no-tests=error --output-on-failure --timeout 600
}
# The emulated Pi 3's system of an architecture (and a release), built unless cached. Where it
# cannot be built (status 77, its reason on standard error: not root, or a
# sandbox's no_new_privs), the tests that need it are skipped with that reason.
pi_system() { tools/emulated-pi/system-image "$@" >/dev/null || [ $? -eq 77 ]; }
# Both packages installed with apt and run by systemd on the emulated Pi 3:
# Debian 13 on both architectures, Debian 12 on arm64; the systems built
# first unless cached (tools/emulated-pi/system-image). One QEMU a core, the
# three boots at once where there are three cores.
install() {
  build_host
  make_packages
  local system
  for system in "arm64 trixie" "armhf trixie" "arm64 bookworm"; do
    # shellcheck disable=SC2086 # the architecture and the release
    pi_system $system
  done
  ctest --test-dir "$build" -L install -j $((jobs < 3 ? 2 : 3)) --no-tests=error --output-on-failure --timeout 1200
}

# The emulated SC16IS752 under the kernel's sc16is7xx driver on the emulated
# Pi 3 (its arm64 systems: Debian 13's with Linux 6.12, Debian 12's with 6.1,
# as in the install stage), with the probe, the arm64 kelmor-sim, inside it:
# under 6.12 kelmor-poll on SPI and on I2C, programs that turn the line round
# too early and too late, which must be caught, and two runs that must agree;
# under 6.1 kelmor-poll on SPI and on I2C. The chip's modules are built first
# for each kernel unless cached (tools/emulated-pi/sc16is752-modules). On the guest's virtual clock the
# runs' figures do not depend on the host's load: they run side by side, one
# QEMU a core.
sc16is752() {
  build_host
  cmake --preset arm64 >/dev/null
  cmake --build build-arm64 -j "$jobs" --target kelmor-poll kelmor-pi-helper kelmor-sim
  local release
  for release in trixie bookworm; do
    pi_system arm64 "$release"
    tools/emulated-pi/sc16is752-modules --release "$release" >/dev/null || [ $? -eq 77 ]
  done
  ctest --test-dir "$build" -L sc16is752 -j "$jobs" --no-tests=error --output-on-failure --timeout 600
}

# A failing stage is named, not left to its tool's last lines.
failing=
trap '[ -z "$failing" ] || echo "=== $failing failed after $((SECONDS - start)) s"' EXIT
for stage in $stages; do
  echo "=== $stage"
  start=$SECONDS
  failing=$stage
  "$stage"
  failing=
  echo "=== $stage passed in $((SECONDS - start)) s"
done
