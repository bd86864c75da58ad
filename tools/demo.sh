#!/usr/bin/env bash
# demo.sh: kelmor-poll on a PC, without a Pi, an RS-485 board or a probe.
# Installs what is missing for it alone (tools/install-deps.sh --demo), builds
# the program and the simulator without the tests in build-demo/, installs
# into build-demo/stage, starts the simulated probe (kelmor-sim) on a
# wire-timed 9600-baud bus that follows the program's direction pin, and runs
# the installed kelmor-poll in the board sandbox against it, showing its
# console until Ctrl-C.
#
#   tools/demo.sh                     until Ctrl-C
#   tools/demo.sh 10                  interrupts it after 10 seconds
#   tools/demo.sh 10 -- --drift --corrupt-every 3
#                                     options after -- go to kelmor-sim
#
# The simulator's log of every frame, pin change and lost byte stays in
# build-demo/demo-sim.log. The build folder is build-demo, or
# KELMOR_DEMO_BUILD_DIR; KELMOR_SKIP_DEPS=1 installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: tools/demo.sh [SECONDS] [-- KELMOR-SIM-OPTIONS...]" >&2
  exit 2
}

seconds=
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  [[ $1 =~ ^[0-9]+$ ]] || usage
  seconds=$1
  shift
fi
if [ $# -gt 0 ]; then
  [ "$1" = -- ] || usage
  shift
fi
sim_options=("$@")

build=${KELMOR_DEMO_BUILD_DIR:-build-demo}
stage=$build/stage
[ -n "${KELMOR_SKIP_DEPS:-}" ] || tools/install-deps.sh --demo
# A folder of its own: the demo needs no test framework, and the tests' build/
# keeps its tests.
cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$stage" >/dev/null

workdir=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-demo.XXXXXX")
sim=
poller=
sleeper=
# shellcheck disable=SC2317 # called from the EXIT trap
cleanup() {
  [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null || true
  [ -z "$poller" ] || kill -TERM "$poller" 2>/dev/null || true
  if [ -n "$sim" ]; then
    kill -TERM "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  rm -rf -- "$workdir"
}
trap cleanup EXIT

pins=$workdir/pins
"$stage/bin/kelmor-sim" --baud 9600 --pins "$pins" "${sim_options[@]}" \
  --log "$build/demo-sim.log" >"$workdir/sim.out" &
sim=$!
pty=
for _ in $(seq 100); do
  pty=$(head -n 1 "$workdir/sim.out")
  [ -z "$pty" ] || break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$pty" ]; then
  echo "demo: kelmor-sim did not start" >&2
  exit 1
fi
echo "demo: simulated probe on $pty (log: $build/demo-sim.log);" \
  "kelmor-poll as on the board${seconds:+, for $seconds s}; Ctrl-C stops it" >&2

# Ctrl-C reaches kelmor-poll from the terminal; the trap also serves a demo
# run without one.
trap '[ -z "$poller" ] || kill -INT "$poller" 2>/dev/null || true' INT
tools/board-sandbox --tty "$pty" --pins "$pins" -- "$stage/bin/kelmor-poll" &
poller=$!
[ -z "$seconds" ] || {
  sleep "$seconds" &
  sleeper=$!
}

# Until the poller ends: its time up, Ctrl-C, or a failed start.
status=
while [ -z "$status" ]; do
  ended=
  wait -n -p ended "$poller" ${sleeper:+"$sleeper"} && code=0 || code=$?
  if [ "${ended:-}" = "$poller" ]; then
    status=$code
  elif [ -n "$sleeper" ] && [ "${ended:-}" = "$sleeper" ]; then
    sleeper=
    kill -INT "$poller" 2>/dev/null || true
  fi
done
poller=
exit "$status"
