#!/bin/sh
# Runs a test program again as a normal user, so that code on fixed paths is
# also tested through a user namespace. Exits 77 (skipped) when it cannot.
# Usage: run_unprivileged.sh USER PROGRAM [ARGUMENT...]
set -eu
SKIPPED=77
user=$1
shift

skip() {
  echo "skipped: $*"
  exit $SKIPPED
}

[ "$(id -u)" = 0 ] || skip "not root: the normal run is already unprivileged"
id "$user" >/dev/null 2>&1 || skip "no user $user"
as_user() {
  setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"
}
as_user test -x "$1" || skip "$1 is not executable by $user"
tmp=${TMPDIR:-/tmp}
as_user test -w "$tmp" || tmp=/tmp
as_user test -w "$tmp" || skip "no temporary folder writable by $user"
as_user unshare --user --map-root-user --mount true 2>/dev/null ||
  skip "no user namespaces for $user"
TMPDIR=$tmp exec setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"
