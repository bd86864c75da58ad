#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build of its own and runs the whole CTest suite there. Any report of either
# sanitizer, or of LeakSanitizer at a normal exit, fails the test it came from.
# Extra arguments go to ctest (e.g. -L unit, -LE soak).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KELMOR_SANITIZE_BUILD_DIR:-build-rel-asan}
jobs=$(nproc)

# clang links the sanitizer runtimes statically, so the instrumented binaries
# also run inside the board sandbox, which shows them only part of the system.
# The product leaves through _exit in its interrupt handler, which
# LeakSanitizer does not check; the tools and the tests exit normally and are.
. tools/clang-sanitized.sh
configure_sanitized "$build" -DKELMOR_FUZZ=OFF
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 "$@"
