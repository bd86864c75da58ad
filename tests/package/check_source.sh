#!/bin/sh
# Checks the Debian source package that tools/package.sh writes: it unpacks,
# its orig tarball holds no debian/ folder, and lintian --pedantic reports
# nothing, the source's overrides applied.
# Usage: check_source.sh DSC
set -eu
# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"
dsc=$1
skip_without "$dsc"
make_work source
dpkg-source --extract "$dsc" "$work/tree" >"$work/out" 2>&1 || fail "dpkg-source --extract: $(cat "$work/out")"
[ -x "$work/tree/debian/rules" ] || fail "the unpacked source has no debian/rules"
orig=$(dirname "$dsc")/$(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(.*\.orig\.tar\.[a-z]*\)$/\1/p' "$dsc")
! tar -tf "$orig" | grep -q '^[^/]*/debian/' || fail "$orig holds a debian/ folder"

mkdir "$work/tmp"
status=0
# The source follows Debian 12's policy (4.6.2, the newest that Debian 12's
# lintian knows); a newer release's lintian names a newer one, an info tag
# that no Standards-Version can satisfy on both.
report=$(TMPDIR=$work/tmp lintian --pedantic --display-info --tag-display-limit 0 \
  --suppress-tags out-of-date-standards-version "$dsc" 2>"$work/lintian-errors") ||
  status=$?
[ $status -eq 0 ] || fail "lintian failed, status $status: $(cat "$work/lintian-errors")"
[ -z "$report" ] || fail "lintian reports: $report"

[ $failed -eq 0 ] && echo "ok: $dsc"
exit $failed
