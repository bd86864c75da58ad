#!/usr/bin/env bash
# Cross-builds the program and its tests for the Raspberry Pi and runs the
# whole test suite on this machine under qemu-user emulation.
# Usage: tools/test-arm.sh [PRESET] [CTEST ARGS...]
# PRESET is arm (32-bit ARM hard-float, Pi 2 and later; the default) or arm64
# (64-bit ARM, Pi 3 and later). Extra arguments go to ctest (e.g. -L unit).
# The build folder is the preset's: build-arm (or KELMOR_ARM_BUILD_DIR, where
# the emulated Pi's tests look for it) or build-arm64.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=arm
case ${1:-} in
arm | arm64) preset=$1 && shift ;;
esac

[ -n "${KELMOR_SKIP_DEPS:-}" ] || tools/install-deps.sh

jobs=$(nproc)
build=build-$preset
[ "$preset" != arm ] || build=${KELMOR_ARM_BUILD_DIR:-$build}

cmake --preset "$preset" -B "$build"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 "$@"
