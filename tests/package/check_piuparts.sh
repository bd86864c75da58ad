#!/bin/sh
# piuparts (tools/piuparts.sh) on one package and its older version: it
# must pass its install and purge test and its upgrade test. Skipped without
# the packages, without piuparts, not as root (piuparts makes chroots), or
# under no_new_privs.
# Usage: check_piuparts.sh PIUPARTS_SH ARCH NEWER_DEB OLDER_DEB
set -eu
SKIPPED=77
script=$1
arch=$2
newer=$3
older=$4

for deb in "$newer" "$older"; do
  if [ ! -f "$deb" ]; then
    echo "skipped: no $deb; tools/test.sh's package stage writes it"
    exit $SKIPPED
  fi
done
if ! command -v piuparts >/dev/null || [ "$(id -u)" -ne 0 ]; then
  echo "skipped: piuparts runs as root alone (tools/install-deps.sh installs it)"
  exit $SKIPPED
fi
# Its ARM programs run under qemu-user with a binfmt_misc of its own, which
# cannot be mounted under no_new_privs (which bubblewrap always sets).
if grep -q '^NoNewPrivs:[[:space:]]*1' /proc/self/status; then
  echo "skipped: no_new_privs is set (bubblewrap sets it), so piuparts' ARM system gets no binfmt_misc of its own"
  exit $SKIPPED
fi

log=$(mktemp "${TMPDIR:-/tmp}/kelmor-piuparts-log-XXXXXX")
trap 'rm -f "$log"' EXIT
status=0
"$script" "$arch" "$newer" "$older" >"$log" 2>&1 || status=$?
grep -E 'PASS:|FAIL:|ERROR:' "$log" || true
if [ $status -ne 0 ]; then
  echo "FAIL: piuparts ended with status $status; its log ends:"
  tail -n 60 "$log"
  exit 1
fi
for test in "Installation and purging test" "Installation, upgrade and purging tests"; do
  grep -q "PASS: $test\." "$log" || { echo "FAIL: no \"PASS: $test.\""; exit 1; }
done
echo "ok: piuparts on $newer"
