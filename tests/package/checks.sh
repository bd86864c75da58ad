# Shared by the package checks, sourced after `set -eu`: the skip until
# tools/package.sh has written what a check reads, the failures that a check
# counts on to the end, and its folder, removed at exit.
SKIPPED=77
failed=0

# skip_without FILE: skipped (77) while FILE is missing.
skip_without() {
  if [ ! -f "$1" ]; then
    echo "skipped: no $1; tools/package.sh writes it"
    exit $SKIPPED
  fi
}

# fail REASON...: says why; the check goes on and ends with status 1.
fail() {
  echo "FAIL: $*"
  failed=1
}

# make_work NAME: $work, a new folder removed at exit.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-$1-XXXXXX")
  trap 'rm -rf "$work"' EXIT
}
