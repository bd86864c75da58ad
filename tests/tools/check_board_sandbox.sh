#!/bin/sh
# board-sandbox given a wrong option value says what is wrong in one line on
# standard error, without the usage, and exits with status 2; a wrong option
# still gets the usage.
# Usage: check_board_sandbox.sh BOARD_SANDBOX
set -eu
sandbox=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-sandbox-check.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
: >"$work/plain"
failed=0

# expect LINE ARGUMENT...: status 2 and exactly LINE on standard error.
expect() {
  line=$1
  shift
  status=0
  "$sandbox" "$@" -- true 2>"$work/err" >/dev/null || status=$?
  if [ "$status" -ne 2 ] || [ "$(cat "$work/err")" != "$line" ]; then
    echo "FAIL: board-sandbox $*: status $status, stderr:"
    cat "$work/err"
    failed=1
  fi
}

expect "board-sandbox: --tty /dev/nonexistent: no such file" --tty /dev/nonexistent
expect "board-sandbox: --tty $work/plain: not a terminal device" --tty "$work/plain"
expect "board-sandbox: --issue $work/missing: cannot read it" --no-tty --issue "$work/missing"
expect "board-sandbox: --pins $work/plain: not a socket" --no-tty --pins "$work/plain"

status=0
"$sandbox" --bogus -- true 2>"$work/err" || status=$?
if [ "$status" -ne 2 ] || ! grep -q '^usage: board-sandbox' "$work/err"; then
  echo "FAIL: an unknown option gets no usage (status $status)"
  failed=1
fi

[ $failed -eq 0 ] && echo "ok"
exit $failed
