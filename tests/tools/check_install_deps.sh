#!/bin/sh
# install-deps run by a normal user on a system without sudo, with packages
# missing (a dpkg-query that finds none installed): one line on standard
# error that says to run it as root once or to install sudo, status 1, and
# no apt-get started. With and without --demo.
# Usage: check_install_deps.sh INSTALL_DEPS
set -eu
install_deps=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-install-deps-check.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
chmod 755 "$work"
# PATH holds this folder alone: what the script needs, no sudo, and an
# apt-get that tells that it ran.
mkdir "$work/bin"
for tool in bash dirname grep id; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\n' >"$work/bin/dpkg"  # no foreign architecture
printf '#!/bin/sh\necho "apt-get ran" >&2\n' >"$work/bin/apt-get"
chmod 755 "$work/bin"/dpkg-query "$work/bin/dpkg" "$work/bin/apt-get"

# A normal user: the one running this, or for root id 65534 in a user
# namespace.
as_user() { "$@"; }
if [ "$(id -u)" -eq 0 ]; then
  unshare --user --map-user=65534 --map-group=65534 true 2>/dev/null || {
    echo "SKIP: root, and no user namespace to run it as a normal user"
    exit 77
  }
  as_user() { unshare --user --map-user=65534 --map-group=65534 -- "$@"; }
fi
failed=0

# expect ARGUMENT...: status 1 and the one line that names the command to run.
expect() {
  status=0
  as_user env -i PATH="$work/bin" "$install_deps" "$@" >/dev/null 2>"$work/err" ||
    status=$?
  line="install-deps: installing needs root, and there is no sudo: run"
  line="$line 'tools/install-deps.sh${1:+ $1}' as root once (su -c), or install sudo"
  if [ "$status" -ne 1 ] || [ "$(cat "$work/err")" != "$line" ]; then
    echo "FAIL: install-deps $*: status $status, stderr:"
    cat "$work/err"
    failed=1
  fi
}

expect --demo
expect

[ $failed -eq 0 ] && echo "ok"
exit $failed
