#!/usr/bin/env bash
# Runs of tools/emulated-pi/sc16is752 on the emulated Pi 3 under KERNEL (6.12:
# Debian 13's, 6.1: Debian 12's), on its virtual clock, checked by their
# status, their request lines, their mode line (which names the kernel that
# ran) and their summary line:
#   spi            kelmor-poll of the arm64 build on SPI (4 MHz), the probe
#                  answering after one character (1042 us): status 0,
#                  requests and readings, nothing cut or lost, no release
#                  before the last stop bit
#   i2c            the same on I2C (100 kHz), the probe answering after 3.5
#                  characters (3646 us)
#   early-release  kelmor-pi-helper turning the line round 8 ms after the
#                  write, before the request's last stop bit (on SPI):
#                  status 1, request bytes cut in at least 9 requests of 10
#   late-release   kelmor-pi-helper turning it round 10 ms after the write,
#                  after the probe's first start bit (on SPI, the probe
#                  answering after one character): status 1, answer bytes
#                  lost in at least 9 requests of 10
#   repeat         kelmor-poll on SPI twice at once: both pass, with the same
#                  counts and release figures within 50 us of each other
# In every run each answer's first start bit comes exactly when the probe was
# told to answer.
# Skipped (77) without root, without the arm64 build (KELMOR_ARM64_BUILD_DIR,
# default build-arm64), without the systems' tools, or where the emulated
# Pi's system cannot be built (system-image's reason, e.g. no_new_privs).
# usage: check-run.sh 6.1|6.12 MODE SOURCE_DIR
set -euo pipefail
kernel=$1
mode=$2
source_dir=$3
usage() {
  echo "usage: check-run.sh 6.1|6.12 spi|i2c|early-release|late-release|repeat SOURCE_DIR" >&2
  exit 2
}
# The guest's release and its C library.
case "$kernel" in 6.1) release=bookworm glibc=2.36 ;; 6.12) release=trixie glibc=2.41 ;; *) usage ;; esac
arm64_build=${KELMOR_ARM64_BUILD_DIR:-$source_dir/build-arm64}
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the emulated Pi's system is built as root"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap"
command -v aarch64-linux-gnu-gcc >/dev/null || skip "no aarch64-linux-gnu-gcc"
needed=("$arm64_build/app/kelmor-poll" "$arm64_build/sim/kelmor-sim")
case "$mode" in *-release) needed+=("$arm64_build/tests/pi/kelmor-pi-helper") ;; esac
for file in "${needed[@]}"; do [ -x "$file" ] || skip "no $file"; done
# A build on a newer Debian than the guest's (Debian 13's C library redirects
# strtoul and its kin to symbols of glibc 2.38) does not run there.
newest=$(aarch64-linux-gnu-readelf -V "${needed[@]}" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
  sort -V | tail -n 1)
[ "$(printf '%s\n' "$newest" "$glibc" | sort -V | tail -n 1)" = "$glibc" ] ||
  skip "the arm64 build needs glibc $newest; the $release guest has $glibc"

work=$(mktemp -d "${TMPDIR:-/tmp}/sc16is752-check.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
status=0
"$source_dir/tools/emulated-pi/system-image" arm64 "$release" >/dev/null 2>"$work/image" || status=$?
[ "$status" -ne 77 ] || skip "$(tail -n 1 "$work/image")"
fail() { echo "FAIL: $*"; exit 1; }

# rig NAME PROBE_AFTER_US ARG...: one run of 20 s into $work/NAME.out, its
# status into $work/NAME.status.
rig() {
  local name=$1 after=$2
  shift 2
  local status=0
  "$source_dir/tools/emulated-pi/sc16is752" --kernel "$kernel" --seconds 20 --probe-after-us "$after" \
    --program "$arm64_build/app/kelmor-poll" "$@" >"$work/$name.out" || status=$?
  echo "$status" >"$work/$name.status"
}

# helper_rig NAME PROBE_AFTER_US MS: kelmor-pi-helper releasing MS ms after
# the write, on SPI, for 120 s: each request that gets no whole answer waits
# out the read time-out of 10 s (the guest's idle time costs little).
helper_rig() {
  printf '#!/bin/sh\nexec /usr/bin/kelmor-pi-helper release-after %s\n' "$3" >"$work/release-after"
  chmod 755 "$work/release-after"
  rig "$1" "$2" --seconds 120 --bus spi --program "$work/release-after" \
    --add "$arm64_build/tests/pi/kelmor-pi-helper:/usr/bin/kelmor-pi-helper"
}

# summary NAME PROBE_AFTER_US: checks the run's mode line and its answers'
# start, and sets status requests cut lost readings earliest median latest,
# and cut_requests and lost_requests (the requests with a byte cut, lost).
# shellcheck disable=SC2034 # caught reads the counts by name
summary() {
  local name=$1 after=$2 out=$work/$1.out
  cat "$out"
  local pattern='^sc16is752: ([0-9]+) requests, ([0-9]+) request bytes cut, ([0-9]+) answer bytes lost, ([0-9]+) readings, release after the last stop bit (-?[0-9]+)/(-?[0-9]+)/(-?[0-9]+) us$'
  [[ "$(tail -n 1 "$out")" =~ $pattern ]] || fail "$name: no summary line at the end"
  status=$(cat "$work/$name.status")
  requests=${BASH_REMATCH[1]} cut=${BASH_REMATCH[2]} lost=${BASH_REMATCH[3]}
  readings=${BASH_REMATCH[4]} earliest=${BASH_REMATCH[5]} median=${BASH_REMATCH[6]}
  latest=${BASH_REMATCH[7]}
  local expected=", clock virtual, 4 cpus, probe in guest answering after $after us"
  [[ "$(tail -n 2 "$out" | head -n 1)" == "sc16is752: kernel $kernel."*"$expected" ]] ||
    fail "$name: the mode line is not 'sc16is752: kernel $kernel.…$expected'"
  local other
  other=$(grep -E '^request [0-9]+: .*; answer [1-9][0-9]* bytes' "$out" | grep -v " from +$after us, " || true)
  [ -z "$other" ] || fail "$name: an answer that did not start $after us after the last stop bit: $other"
  cut_requests=$(grep -cE '^request [0-9]+: .*, [1-9][0-9]* cut; ' "$out" || true)
  lost_requests=$(grep -cE '^request [0-9]+: .*, [1-9][0-9]* lost$' "$out" || true)
}

passes() {
  summary "$@"
  [ "$status" -eq 0 ] || fail "$1: status $status"
  [ "$requests" -gt 0 ] || fail "$1: no requests"
  [ "$readings" -gt 0 ] || fail "$1: no readings"
  [ "$cut" -eq 0 ] || fail "$1: request bytes cut"
  [ "$lost" -eq 0 ] || fail "$1: answer bytes lost"
  [ "$earliest" -ge 0 ] || fail "$1: a release before the last stop bit"
}

# caught NAME PROBE_AFTER_US WHAT COUNT: status 1, and the requests with WHAT
# (the variable COUNT names) at least 9 of 10 of at least 10 requests.
caught() {
  summary "$1" "$2"
  local found=${!4}
  [ "$status" -eq 1 ] || fail "$1: status $status, not 1"
  [ "$requests" -ge 10 ] || fail "$1: $requests requests, fewer than 10"
  [ $((found * 10)) -ge $((requests * 9)) ] || fail "$1: $3 in $found of $requests requests only"
}

within_50_us() {
  local d=$(($1 - $2))
  [ "${d#-}" -le 50 ]
}

case "$mode" in
  spi) rig spi 1042 --bus spi && passes spi 1042 ;;
  i2c) rig i2c 3646 --bus i2c && passes i2c 3646 ;;
  early-release) helper_rig early 3646 8 && caught early 3646 "bytes cut" cut_requests ;;
  late-release) helper_rig late 1042 10 && caught late 1042 "answer bytes lost" lost_requests ;;
  repeat)
    rig first 3646 --bus spi &
    rig second 3646 --bus spi
    wait
    passes first 3646
    first=("$requests" "$readings" "$earliest" "$median" "$latest")
    passes second 3646
    [ "${first[0]} ${first[1]}" = "$requests $readings" ] ||
      fail "requests and readings ${first[0]} ${first[1]}, then $requests $readings"
    if ! within_50_us "${first[2]}" "$earliest" || ! within_50_us "${first[3]}" "$median" ||
      ! within_50_us "${first[4]}" "$latest"; then
      fail "release ${first[2]}/${first[3]}/${first[4]} us, then $earliest/$median/$latest us"
    fi
    ;;
  *) usage ;;
esac
echo "PASS"
