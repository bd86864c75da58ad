#!/usr/bin/env bash
# demo.sh: kelmor-poll on a PC, without a Pi, an RS-485 board or a probe.
# Installs what is missing for it alone (tools/install-deps.sh --demo), builds
# the program and the simulator without the tests in build-demo/, installs
# into build-demo/stage, starts the simulated probe (kelmor-sim) on a
# wire-timed 9600-baud bus that follows the program's direction pin, and runs
# the installed kelmor-poll in the board sandbox against it, showing its
# console until Ctrl-C, which ends it with status 0 at any moment.
#
#   tools/demo.sh                     until Ctrl-C
#   tools/demo.sh 10                  stops it after 10 seconds
#   tools/demo.sh 10 -- --drift --corrupt-every 3
#                                     options after -- go to kelmor-sim
#
# The simulator's log of every frame, pin change and lost byte stays in
# build-demo/demo-sim.log. The build folder is build-demo, or
# KELMOR_DEMO_BUILD_DIR; KELMOR_SKIP_DEPS=1 installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

workdir=
sim=
poller=
timer=
status=
stopping=false
interrupted=false
# Ctrl-C at any moment ends the demo with status 0: during the set-up once
# the step that runs has ended (step), later through stop_poller. The
# terminal shows it as "^C": unless the poller's stop line followed, the
# demo ends that line.
# shellcheck disable=SC2317 # called from the EXIT trap
cleanup() {
  [ -z "$timer" ] || kill "$timer" 2>/dev/null || true
  if [ -n "$poller" ]; then
    kill -TERM "$poller" 2>/dev/null || true
    wait_for_end "$poller"
  fi
  # The simulator goes last: the poller must not see its port hang up.
  if [ -n "$sim" ]; then
    kill -TERM "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  [ -z "$workdir" ] || rm -rf -- "$workdir"
  if $interrupted && [ "${status:-1}" != 0 ] && [ -t 2 ]; then echo >&2; fi
  ! $stopping || exit 0
}
trap cleanup EXIT
# Sets status to how the child $1 ended, once it has. Not by "wait PID"
# alone: when the child ends just as that starts, bash 5.2 can go on waiting
# for any other child, the simulator, which only the clean-up ends.
# shellcheck disable=SC2317 # called from the EXIT trap too
wait_for_end() {
  while kill -0 "$1" 2>/dev/null; do sleep 0.1; done
  wait "$1" 2>/dev/null && status=0 || status=$?
}
# SIGTERM, not SIGINT: board-sandbox ignores SIGINT for the moment it takes to
# start again with it restored, and kelmor-poll stops on either the same way.
# shellcheck disable=SC2317 # called from the traps
stop_poller() {
  [ -z "$poller" ] || kill -TERM "$poller" 2>/dev/null || true
}
# Ctrl-C, and the end of the time given (SIGUSR1 from the timer).
trap 'stopping=true; interrupted=true; stop_poller' INT
trap 'stopping=true; stop_poller' USR1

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
workdir=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-demo.XXXXXX")

# One step of the set-up. After a Ctrl-C the demo ends, quietly, as soon as
# the step has (apt-get lets dpkg finish what it has begun); a step that
# fails ends it with its status. Its standard output is dropped and its
# standard error held until it has ended, so that an interrupted build shows
# none of make's "*** ... Interrupt" lines; with --shown, both are on the
# terminal as they come (what apt-get installs).
step() {
  local shown=false step_status=0
  if [ "$1" = --shown ]; then
    shown=true
    shift
  fi
  if $shown; then
    "$@" || step_status=$?
  else
    "$@" >/dev/null 2>"$workdir/step.err" || step_status=$?
  fi
  $stopping && exit 0
  $shown || cat "$workdir/step.err" >&2
  [ "$step_status" -eq 0 ] || exit "$step_status"
}
[ -n "${KELMOR_SKIP_DEPS:-}" ] || step --shown tools/install-deps.sh --demo
# A folder of its own: the demo needs no test framework, and the tests' build/
# keeps its tests.
step cmake -S . -B "$build" -DBUILD_TESTING=OFF
step cmake --build "$build" -j "$(nproc)"
step cmake --install "$build" --prefix "$stage"

pins=$workdir/pins
# A session of its own: Ctrl-C in the terminal must not end the simulated
# probe before the poller, which would find its port hung up.
setsid "$stage/bin/kelmor-sim" --baud 9600 --pins "$pins" "${sim_options[@]}" \
  --log "$build/demo-sim.log" >"$workdir/sim.out" &
sim=$!
# Its first line once whole, read without a command substitution: a trap
# for Ctrl-C that runs in one can make bash 5.2 lose its place.
pty=
for _ in $(seq 100); do
  ! read -r pty <"$workdir/sim.out" || break
  pty=
  kill -0 "$sim" 2>/dev/null || break
  $stopping && exit 0
  sleep 0.05
done
$stopping && exit 0
if [ -z "$pty" ]; then
  echo "demo: kelmor-sim did not start" >&2
  exit 1
fi
echo "demo: simulated probe on $pty (log: $build/demo-sim.log);" \
  "kelmor-poll as on the board${seconds:+, for $seconds s}; Ctrl-C stops it" >&2

# Ctrl-C reaches kelmor-poll from the terminal, and through the trap also a
# demo run without one.
tools/board-sandbox --tty "$pty" --pins "$pins" -- "$stage/bin/kelmor-poll" &
poller=$!
if [ -n "$seconds" ]; then
  # Its sleep goes with it.
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$seconds" &
    nap=$!
    wait "$nap"
    kill -USR1 "$$" 2>/dev/null
  ) &
  timer=$!
fi

# Until the poller ends: its time up, Ctrl-C, or a failed start. A Ctrl-C
# that came before the poller started is handed on here; one that comes
# later, once the current short sleep of the wait is over.
$stopping && stop_poller
wait_for_end "$poller"
poller=
exit "$status"
