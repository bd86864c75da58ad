#!/bin/sh
# Builds the packages of the checkout twice more with tools/package.sh, in
# folders of different names and depths, under different umasks, the second
# build at least two seconds after the first, and checks that both write the
# same files, byte for byte: the source package, the binary packages and
# their debugging symbols (every time stamp is debian/changelog's, through
# SOURCE_DATE_EPOCH). Skipped until tools/package.sh has written DSC once
# (the stage's build, which brings the tools this needs).
# Usage: check_reproducible.sh SOURCE_DIR DSC
set -eu
# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"
source=$1
dsc=$2
skip_without "$dsc"
make_work reproducible

# build NAME UMASK FOLDER: one build under that umask into $work/NAME.
build() {
  if ! (umask "$2" && KELMOR_SKIP_DEPS=1 KELMOR_DEB_BUILD_DIR="$3" KELMOR_DIST_DIR="$work/$1" \
    "$source/tools/package.sh" >"$work/$1.log" 2>&1); then
    echo "FAIL: the $1 build failed:"
    tail -n 30 "$work/$1.log"
    exit 1
  fi
}
build first 022 "$work/a/build"
sleep 2
build second 077 "$work/b/c/build-with-another-name"

count=0
for file in "$work/first"/*; do
  name=$(basename "$file")
  count=$((count + 1))
  if cmp -s "$file" "$work/second/$name"; then
    echo "same: $name"
  else
    fail "$name differs between the builds"
  fi
done
[ "$(find "$work/second" -type f | wc -l)" -eq "$count" ] ||
  fail "the builds wrote different files: $(ls "$work/first") / $(ls "$work/second")"
[ $failed -eq 0 ] && echo "ok: $count files the same in both builds"
exit $failed
