#!/bin/sh
# Runs tests on fixed paths where their private mounts cannot be set up: in a
# mount namespace whose /sys is an empty tmpfs, as in a container without
# /sys. They must say why and count as skipped, not fail. Exits 77 (skipped)
# when no such namespace can be made here.
# Usage: run_without_sys.sh REASON PROGRAM [ARGUMENT...]
#   REASON: text that the skip message must hold
set -eu
SKIPPED=77
reason=$1
shift

as_root=
[ "$(id -u)" = 0 ] || as_root=--map-root-user
without_sys() {
  # shellcheck disable=SC2086,SC2016 # as_root: one option or none; $0 and $@ are the inner shell's
  unshare --mount --propagation private $as_root -- \
    sh -c 'mount -t tmpfs none /sys && exec "$0" "$@"' "$@"
}
without_sys true 2>/dev/null || {
  echo "skipped: cannot make a mount namespace with an empty /sys here"
  exit $SKIPPED
}

status=0
output=$(without_sys "$@" 2>&1) || status=$?
echo "$output"
fail() {
  echo "FAIL: $*"
  exit 1
}
# 77: a main that reports a run of skips as skipped (skip_aware_main.cpp).
[ "$status" -eq 0 ] || [ "$status" -eq $SKIPPED ] || fail "the tests ended with status $status"
echo "$output" | grep -q '^\[  SKIPPED \]' || fail "no test was skipped"
echo "$output" | grep -q '^\[  PASSED  \] 0 tests' || fail "a test ran"
echo "$output" | grep -qF "$reason" || fail "the skip does not say why"
echo "ok: skipped, saying why"
