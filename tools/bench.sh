#!/usr/bin/env bash
# Builds the benchmark (Release, own build directory), runs it and prints one
# table: kelmor-poll in the board sandbox against the simulated probe beside
# a libmodbus master doing the same job (docs/benchmarks.md).
# Arguments go on to kelmor-bench (e.g. --runs 3 --seconds 10). Packages:
# tools/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KELMOR_BENCH_BUILD_DIR:-build-bench}
targets=(kelmor-bench kelmor-bench-peer kelmor-poll kelmor-sim)

for tool in bwrap cmake; do
  command -v "$tool" >/dev/null ||
    { echo "bench.sh: $tool is missing; run tools/install-deps.sh" >&2; exit 1; }
done

[ -x tools/board-sandbox ] ||
  { echo "bench.sh: tools/board-sandbox is missing" >&2; exit 1; }

log=$(mktemp)
trap 'rm -f -- "$log"' EXIT
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON &&
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench.sh: the build failed" >&2
  exit 1
fi
[ -x "$build/bench/kelmor-bench" ] ||
  { echo "bench.sh: kelmor-bench was not built (libmodbus or bubblewrap missing?)" >&2; exit 1; }

echo "machine: $(nproc) processors, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(uname -sr)"
exec "$build/bench/kelmor-bench" \
  --sim "$build/sim/kelmor-sim" \
  --poller "$build/app/kelmor-poll" \
  --peer "$build/bench/kelmor-bench-peer" \
  --sandbox tools/board-sandbox \
  "$@"
