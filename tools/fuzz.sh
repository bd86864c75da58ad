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

. tools/clang-sanitized.sh
configure_sanitized "$build" -DKELMOR_FUZZ=ON -DKELMOR_FUZZ_SECONDS="$seconds"
cmake --build "$build" -j "$(nproc)" --target \
  fuzz_transactions fuzz_board_detection fuzz_sysfs_gpio fuzz_uart_set

ctest --test-dir "$build" -L fuzz -j 4 --output-on-failure "$@"
echo "fuzz: inputs found and any crash are in $build/fuzz/work/<target>/"
