#!/bin/sh
# Checks one kelmor-poll Debian package: its control fields (Depends naming
# the package of every library the program needs), that it holds
# exactly the program (stripped, built for the package's architecture), the
# unit, the manual page, copyright and changelog, that the unit runs the
# packaged program and stops it with SIGINT, and that lintian finds no error
# and only warnings that the packaging notes explain.
# Usage: check_package.sh DEB ARCH VERSION NOTES
set -eu
SKIPPED=77
deb=$1
arch=$2
version=$3
notes=$4

if [ ! -f "$deb" ]; then
  echo "skipped: no $deb; tools/package.sh writes it"
  exit $SKIPPED
fi

fail() {
  echo "FAIL: $*"
  failed=1
}
failed=0

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = kelmor-poll ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), not $arch"
# The target's own package names with a lower bound, e.g.
# "libc6 (>= 2.36), libgcc-s1 (>= 3.5)": no cross package, no architecture.
depends=$(field Depends)
echo "Depends: $depends"
echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9][0-9.]*\)(,|$)' || fail "Depends names no libc6 (>= ...)"
case $depends in
*cross* | *:*) fail "Depends names a cross or architecture-qualified package" ;;
esac

root=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-deb-XXXXXX")
trap 'rm -rf "$root"' EXIT

dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$root/files"
sort >"$root/expected" <<END
./usr/bin/kelmor-poll
./usr/lib/systemd/system/kelmor-poll.service
./usr/share/doc/kelmor-poll/changelog.gz
./usr/share/doc/kelmor-poll/copyright
./usr/share/man/man1/kelmor-poll.1.gz
END
diff "$root/expected" "$root/files" || fail "the files differ from the expected ones"

mkdir "$root/tree"
dpkg-deb --extract "$deb" "$root/tree"
program=$root/tree/usr/bin/kelmor-poll
case $arch in
armhf) class=ELF32 machine=ARM ;;
arm64) class=ELF64 machine=AArch64 ;;
*) class=none machine=none ;;
esac
header=$(readelf -h "$program")
if ! echo "$header" | grep -Eq "Class: +$class\$" ||
  ! echo "$header" | grep -Eq "Machine: +$machine\$"; then
  fail "the program is no $class $machine ELF file: $(echo "$header" | grep -E "Class|Machine")"
fi
! readelf -S "$program" | grep -q '\.symtab' || fail "the program is not stripped"
# Every library the program needs comes with a package in Depends.
for library in $(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
  case $library in
  libc.so.6 | ld-linux*) package=libc6 ;;
  libgcc_s.so.1) package=libgcc-s1 ;;
  libstdc++.so.6) package=libstdc++6 ;;
  *) package="a package for $library" ;;
  esac
  case ", $depends," in
  *", $package "* | *", $package,"*) ;;
  *) fail "the program needs $library, but Depends names no $package" ;;
  esac
done
unit=$root/tree/usr/lib/systemd/system/kelmor-poll.service
grep -qx 'ExecStart=/usr/bin/kelmor-poll' "$unit" || fail "the unit does not run /usr/bin/kelmor-poll"
grep -qx 'KillSignal=SIGINT' "$unit" || fail "the unit does not stop the program with SIGINT"

# E: and W: lines, e.g. "W: kelmor-poll: maintainer-script-calls-systemctl [prerm:6]".
status=0
report=$(lintian --no-tag-display-limit "$deb" 2>"$root/lintian-errors") || status=$?
echo "$report"
# 1: tags at the error level; anything else: lintian did not finish.
[ $status -le 1 ] || fail "lintian failed: $(cat "$root/lintian-errors")"
echo "$report" | grep -q '^E: ' && fail "lintian reports errors"
for tag in $(echo "$report" | sed -n 's/^W: [^ ]* \([^ ]*\).*/\1/p' | sort -u); do
  grep -q "\`$tag\`" "$notes" || fail "lintian warning $tag is not explained in $notes"
done

[ $failed -eq 0 ] && echo "ok: $deb"
exit $failed
