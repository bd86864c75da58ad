#!/usr/bin/env bash
# Cross-builds the program and its tests for the Raspberry Pi (32-bit ARM
# hard-float, Pi 2 and later) and runs the whole test suite on this machine
# under qemu-user emulation. Extra arguments go to ctest (e.g. -L unit).
# The build folder is build-arm, or KELMOR_ARM_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -n "${KELMOR_SKIP_DEPS:-}" ] || tools/install-deps.sh

jobs=$(nproc)
build=${KELMOR_ARM_BUILD_DIR:-build-arm}

cmake --preset arm -B "$build"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 "$@"
