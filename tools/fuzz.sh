#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and gives each a bounded run from its committed
# seed corpus (KELMOR_FUZZ_SECONDS each, 10 by default, all in parallel).
# A longer local run: KELMOR_FUZZ_SECONDS=1800 tools/fuzz.sh
# Extra arguments go to ctest (e.g. -R board to run one target).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KELMOR_FUZZ_BUILD_DIR:-build-rel-fuzz}
seconds=${KELMOR_FUZZ_SECONDS:-10}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || {
    echo "fuzz: $tool is missing (tools/install-deps.sh installs it)" >&2
    exit 1
  }
done

CC=clang CXX=clang++ cmake -S . -B "$build" -DBUILD_TESTING=ON \
  -DKELMOR_WERROR=ON -DKELMOR_SANITIZE=address,undefined \
  -DKELMOR_FUZZ=ON -DKELMOR_FUZZ_SECONDS="$seconds"
cmake --build "$build" -j "$(nproc)" --target \
  fuzz_transactions fuzz_board_detection fuzz_sysfs_gpio fuzz_uart_set

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$build" -L fuzz -j 4 --output-on-failure "$@"
echo "fuzz: inputs found and any crash are in $build/fuzz/work/<target>/"
