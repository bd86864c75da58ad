#!/bin/sh
# Runs a test program again without root's privileges, so that code on fixed
# paths is also tested the way a normal user reaches it, through a user
# namespace of its own. As root it runs in a user namespace where root is
# mapped to id 65534: a non-root id without capabilities, on any machine and
# without a user account. Exits 77 (skipped) when it cannot.
# Usage: run_unprivileged.sh PROGRAM [ARGUMENT...]
set -eu
SKIPPED=77

skip() {
  echo "skipped: $*"
  exit $SKIPPED
}

[ "$(id -u)" = 0 ] || skip "not root: the normal run is already unprivileged"
as_nobody() {
  unshare --user --map-user=65534 --map-group=65534 -- "$@"
}
as_nobody unshare --user --map-root-user --mount true 2>/dev/null ||
  skip "needs nested user namespaces (unshare --user from util-linux 2.38 or later" \
    "with --map-user, and user.max_user_namespaces above 1)"
as_nobody "$@"
