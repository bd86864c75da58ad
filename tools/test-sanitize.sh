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
for tool in clang clang++; do
  command -v "$tool" >/dev/null || {
    echo "test-sanitize: $tool is missing (tools/install-deps.sh installs it)" >&2
    exit 1
  }
done

CC=clang CXX=clang++ cmake -S . -B "$build" -DBUILD_TESTING=ON \
  -DKELMOR_WERROR=ON -DKELMOR_SANITIZE=address,undefined -DKELMOR_FUZZ=OFF
cmake --build "$build" -j "$jobs"

# The product leaves through _exit in its interrupt handler, which
# LeakSanitizer does not check; the tools and the tests exit normally and are.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 "$@"
