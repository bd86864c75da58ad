#!/usr/bin/env bash
# One run of tools/emulated-pi/sc16is752 on the emulated Pi 3, checked by its
# status and its summary line:
#   spi, i2c        kelmor-poll of the arm64 build on that bus: status 0,
#                   requests and readings, nothing cut or lost, no release
#                   before the last stop bit
#   early-release   kelmor-pi-helper turning the line round 5 ms after the
#                   write (on SPI): status 1, request bytes cut, a release
#                   before the last stop bit
# Skipped (77) without root, without the arm64 build (KELMOR_ARM64_BUILD_DIR,
# default build-arm64), without the systems' tools, or where the emulated
# Pi's system cannot be built (system-image's reason, e.g. no_new_privs).
# usage: check-run.sh MODE SOURCE_DIR KELMOR_SIM
set -euo pipefail
mode=$1
source_dir=$2
export KELMOR_BUILD_DIR
KELMOR_BUILD_DIR=$(dirname "$(dirname "$3")")
arm64_build=${KELMOR_ARM64_BUILD_DIR:-$source_dir/build-arm64}
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the emulated Pi's system is built as root"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap"
command -v aarch64-linux-gnu-gcc >/dev/null || skip "no aarch64-linux-gnu-gcc"
needed=$arm64_build/app/kelmor-poll
[ "$mode" != early-release ] || needed=$arm64_build/tests/pi/kelmor-pi-helper
[ -x "$needed" ] || skip "no $needed"

work=$(mktemp -d "${TMPDIR:-/tmp}/sc16is752-check.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
status=0
"$source_dir/tools/emulated-pi/system-image" arm64 >/dev/null 2>"$work/image" || status=$?
[ "$status" -ne 77 ] || skip "$(tail -n 1 "$work/image")"
run=("$source_dir/tools/emulated-pi/sc16is752" --seconds 15)
case "$mode" in
  spi | i2c) run+=(--bus "$mode" --program "$arm64_build/app/kelmor-poll") ;;
  early-release)
    printf '#!/bin/sh\nexec /usr/bin/kelmor-pi-helper release-after 5\n' >"$work/early-release"
    chmod 755 "$work/early-release"
    run+=(--bus spi --program "$work/early-release"
      --add "$arm64_build/tests/pi/kelmor-pi-helper:/usr/bin/kelmor-pi-helper") ;;
  *) echo "usage: check-run.sh spi|i2c|early-release SOURCE_DIR KELMOR_SIM" >&2; exit 2 ;;
esac
status=0
"${run[@]}" >"$work/out" || status=$?
cat "$work/out"
summary='^sc16is752: ([0-9]+) requests, ([0-9]+) request bytes cut, ([0-9]+) answer bytes lost, ([0-9]+) readings, release after the last stop bit (-?[0-9]+)/(-?[0-9]+)/(-?[0-9]+) us$'
last=$(tail -n 1 "$work/out")
[[ "$last" =~ $summary ]] || { echo "FAIL: no summary line at the end"; exit 1; }
requests=${BASH_REMATCH[1]} cut=${BASH_REMATCH[2]} lost=${BASH_REMATCH[3]}
readings=${BASH_REMATCH[4]} earliest=${BASH_REMATCH[5]}
fail() { echo "FAIL: $*"; exit 1; }
if [ "$mode" = early-release ]; then
  [ "$status" -eq 1 ] || fail "status $status, not 1, for a release 5 ms after the write"
  [ "$cut" -gt 0 ] || fail "no request bytes cut"
  [ "$earliest" -lt 0 ] || fail "no release before the last stop bit"
else
  [ "$status" -eq 0 ] || fail "status $status"
  [ "$requests" -gt 0 ] || fail "no requests"
  [ "$readings" -gt 0 ] || fail "no readings"
  [ "$cut" -eq 0 ] || fail "request bytes cut"
  [ "$lost" -eq 0 ] || fail "answer bytes lost"
  [ "$earliest" -ge 0 ] || fail "a release before the last stop bit"
fi
echo "PASS"
