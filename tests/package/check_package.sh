#!/bin/sh
# Checks one kelmor-poll Debian package: its control fields (Depends naming
# the package of every library the program needs, glibc at the newest symbol
# version the program uses, a tool that makes the gpio group; Suggests the
# node exporter), its maintainer scripts (preinst in armhf alone) and
# triggers, that it holds exactly the program (stripped, built for the
# package's architecture), the unit, the gpio group's sysusers.d line, the
# GPIO udev rule, the manual page, copyright, changelog, README.Debian and
# lintian overrides, each with its mode, and nothing in the node exporter's
# folder, that the unit runs the packaged program (its stop signal is
# platform.systemd_unit's) and wants its serial device, that the sysusers.d
# line makes the group only where it is missing, that the copyright file
# grants the licence of LICENSE, word for word, and that lintian --pedantic
# reports nothing, its experimental tags included (large file support in a
# 32-bit program is one), the package's overrides applied.
# Usage: check_package.sh DEB ARCH VERSION LICENSE
set -eu
# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"
deb=$1
arch=$2
version=$3
license=$4

skip_without "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
# A file without comments and blank lines.
lines() { grep -v '^[[:space:]]*\(#\|$\)' "$1"; }
[ "$(field Package)" = kelmor-poll ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), not $arch"
# The target's own package names with a lower bound, e.g.
# "libc6 (>= 2.34), libgcc-s1 (>= 3.5)": no cross package, no architecture;
# and what runs the sysusers.d line.
depends=$(field Depends)
echo "Depends: $depends"
case ", $depends," in
*", systemd | systemd-standalone-sysusers | systemd-sysusers,"*) ;;
*) fail "Depends names no systemd-sysusers" ;;
esac
[ "$(field Suggests)" = prometheus-node-exporter ] || fail "Suggests: $(field Suggests)"
echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9][0-9.]*\)(,|$)' || fail "Depends names no libc6 (>= ...)"
case $depends in
*cross* | *:*) fail "Depends names a cross or architecture-qualified package" ;;
esac
# Every bound within Debian 12's versions (its first release, 12.0), on
# whatever release the package is built: it installs on Debian 12 and 13.
too_new=$(echo "$depends" | sed 's/[,|]/\n/g' | sed -n 's/^ *\([^ ]*\) (>= \(.*\))$/\1 \2/p' |
  while read -r package bound; do
    case $package in
    libc6) debian12=2.36-9 ;;
    libgcc-s1 | libstdc++6) debian12=12.2.0-14 ;;
    systemd) debian12=252.6-1 ;;
    *) debian12="none known" ;;
    esac
    dpkg --compare-versions "$bound" le "$debian12" 2>/dev/null ||
      echo "$package (>= $bound), Debian 12 has $debian12;"
  done)
[ -z "$too_new" ] || fail "Depends asks for more than Debian 12 has: $too_new"

make_work deb

# "MODE OWNER PATH" of every file but folders, of the data and of the control part.
listing() { awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort; }
dpkg-deb --contents "$deb" | listing >"$work/files"
# The unit and the udev rule are in /lib where debhelper finds units only
# there (Debian 12's), else in /usr/lib (Debian 13's), both in the same one.
libdir=lib
! grep -q ' \./usr/lib/systemd/system/' "$work/files" || libdir=usr/lib
sort >"$work/expected" <<END
-rwxr-xr-x root/root ./usr/bin/kelmor-poll
-rw-r--r-- root/root ./$libdir/systemd/system/kelmor-poll.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/kelmor-poll.conf
-rw-r--r-- root/root ./$libdir/udev/rules.d/60-kelmor-poll.rules
-rw-r--r-- root/root ./usr/share/doc/kelmor-poll/README.Debian
-rw-r--r-- root/root ./usr/share/doc/kelmor-poll/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/kelmor-poll/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/kelmor-poll
-rw-r--r-- root/root ./usr/share/man/man1/kelmor-poll.1.gz
END
diff "$work/expected" "$work/files" || fail "the files differ from the expected ones"

# The armhf program is ARMv7 code, so only that package has the preinst that
# refuses ARMv6 processors.
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | listing >"$work/control-files"
{
  echo "-rw-r--r-- root/root ./control"
  echo "-rw-r--r-- root/root ./md5sums"
  echo "-rw-r--r-- root/root ./triggers"
  for script in postinst postrm prerm; do echo "-rwxr-xr-x root/root ./$script"; done
  [ "$arch" != armhf ] || echo "-rwxr-xr-x root/root ./preinst"
} | sort >"$work/expected-control"
diff "$work/expected-control" "$work/control-files" ||
  fail "the control part differs from the expected one"

mkdir "$work/tree" "$work/control"
dpkg-deb --extract "$deb" "$work/tree"
dpkg-deb --control "$deb" "$work/control"
# A change in the node exporter's textfile folder reaches the postinst.
[ "$(lines "$work/control/triggers")" = "interest-noawait /var/lib/prometheus/node-exporter" ] ||
  fail "triggers: $(cat "$work/control/triggers")"
program=$work/tree/usr/bin/kelmor-poll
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
unit=$work/tree/$libdir/systemd/system/kelmor-poll.service
grep -qx 'ExecStart=/usr/bin/kelmor-poll' "$unit" || fail "the unit does not run /usr/bin/kelmor-poll"
grep -qx 'Wants=dev-ttySC1.device' "$unit" || fail "the unit does not want the serial port's device"
grep -qx 'After=dev-ttySC1.device' "$unit" || fail "the unit does not start after the serial port's device"
# The packages link the stand-in, which never opens /dev/gpiomem.
! grep -q "^DeviceAllow=/dev/gpiomem" "$unit" || fail "the unit allows /dev/gpiomem"

# The glibc bound is the newest glibc symbol version that the program needs.
glibc=$(readelf -V "$program" | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -V | tail -n 1)
echo "$depends" | grep -Eq "(^|, )libc6 \(>= ${glibc:-none}\)(,|\$)" ||
  fail "Depends does not name libc6 (>= ${glibc:-?}), the newest glibc version the program needs"

sysusers=$work/tree/usr/lib/sysusers.d/kelmor-poll.conf
[ "$(lines "$sysusers")" = "g gpio - -" ] || fail "sysusers.d: $(lines "$sysusers")"
rule=$work/tree/$libdir/udev/rules.d/60-kelmor-poll.rules
[ "$(lines "$rule")" = 'SUBSYSTEM=="gpio", KERNEL=="gpiochip*", GROUP="gpio", MODE="0660"' ] ||
  fail "udev rule: $(lines "$rule")"
# systemd-sysusers on a system without the group (Debian) and with it
# (Raspberry Pi OS, gpio 997): it makes a system group, or changes nothing.
if command -v systemd-sysusers >/dev/null; then
  mkdir -p "$work/debian/etc" "$work/rpios/etc"
  printf 'root:x:0:\ndialout:x:20:\n' >"$work/debian/etc/group"
  printf 'root:x:0:\ndialout:x:20:\ngpio:x:997:pi\n' >"$work/rpios/etc/group"
  cp "$work/rpios/etc/group" "$work/rpios-group"
  for system in debian rpios; do
    systemd-sysusers --root="$work/$system" "$sysusers" >/dev/null 2>&1 ||
      fail "systemd-sysusers failed on the $system group file"
  done
  gid=$(sed -n 's/^gpio:x:\([0-9]*\):$/\1/p' "$work/debian/etc/group")
  if [ -z "$gid" ] || [ "$gid" -ge 1000 ]; then
    fail "systemd-sysusers made no system group gpio: $(cat "$work/debian/etc/group")"
  fi
  cmp -s "$work/rpios-group" "$work/rpios/etc/group" ||
    fail "systemd-sysusers changed an existing gpio group: $(cat "$work/rpios/etc/group")"
else
  echo "note: no systemd-sysusers here; its run on the group line is left out"
fi

# The MIT licence as Debian names it, its holders and text those of LICENSE.
copyright=$work/tree/usr/share/doc/kelmor-poll/copyright
holders=$(sed -n 's/^Copyright (c) //p' "$license")
grep -qx "Copyright: $holders" "$copyright" || fail "the copyright file does not name $holders"
grep -qx 'License: Expat' "$copyright" || fail "the copyright file names no License: Expat"
# The text: the stand-alone "License: Expat" paragraph's continuation lines.
awk '/^$/ { if (text) exit; blank = 1; next }
  text { print; next }
  blank && /^License: Expat$/ { text = 1 }
  { blank = 0 }' "$copyright" | sed 's/^ //; s/^\.$//' >"$work/license-text"
sed -n '/^Permission/,$p' "$license" | diff - "$work/license-text" >/dev/null ||
  fail "the copyright file's Expat text differs from LICENSE"

# Any tag at all, e.g. "W: kelmor-poll: initial-upload-closes-no-bugs [...]";
# the package's overrides (each with its reason) hide the wrong ones.
status=0
# lintian leaves temporary files of its own behind: keep them in $work.
mkdir "$work/tmp"
report=$(TMPDIR=$work/tmp lintian --pedantic --display-info --display-experimental --tag-display-limit 0 "$deb" 2>"$work/lintian-errors") ||
  status=$?
[ $status -eq 0 ] || fail "lintian failed, status $status: $(cat "$work/lintian-errors")"
[ -z "$report" ] || fail "lintian reports: $report"

[ $failed -eq 0 ] && echo "ok: $deb"
exit $failed
