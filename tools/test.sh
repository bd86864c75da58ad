#!/usr/bin/env bash
# Runs the whole test suite on a fresh Debian 12 machine: installs what is
# missing, then builds and tests the host build (warnings as errors), checks
# the sources with the linters, runs the suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer, gives each fuzz target a short run, and
# runs the suite on the 32-bit ARM build under emulation.
# KELMOR_TEST_STAGES picks stages, e.g. KELMOR_TEST_STAGES="host lint".
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

stages=${KELMOR_TEST_STAGES:-host lint sanitize fuzz arm}
build=${KELMOR_BUILD_DIR:-build}
jobs=$(nproc)
# Many tests spend their time waiting on a simulated bus, not computing.
test_jobs=$((jobs < 8 ? 8 : jobs))

host() {
  cmake -S . -B "$build" -DBUILD_TESTING=ON -DKELMOR_WERROR=ON
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" -j "$test_jobs" --output-on-failure --timeout 300
}
lint() { tools/lint.sh "$build"; }
sanitize() { tools/test-sanitize.sh -j "$test_jobs"; }
fuzz() { tools/fuzz.sh; }
arm() { KELMOR_SKIP_DEPS=1 tools/test-arm.sh -j "$test_jobs"; }

for stage in $stages; do
  echo "=== $stage"
  start=$SECONDS
  "$stage"
  echo "=== $stage passed in $((SECONDS - start)) s"
done
