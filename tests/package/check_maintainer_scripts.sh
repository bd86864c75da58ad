#!/bin/sh
# Runs the maintainer scripts of one kelmor-poll package as dpkg does, each in
# a bubblewrap sandbox that plays the system they meet:
# - preinst (armhf only): refuses an ARMv6 processor, told by `uname -m` or by
#   /proc/cpuinfo's model name, with a message that says why and what to do
#   instead, and accepts ARMv7 and 64-bit ones. A file bound over
#   /proc/cpuinfo and a uname stub first on PATH play the board.
# - postinst, prerm, postrm: the gpio group made with systemd-sysusers, udev
#   applying the GPIO rule where it runs (not in a chroot or a container);
#   the service neither enabled nor started on installation, try-restarted
#   on an upgrade and on a change in the node exporter's folder, stopped on
#   removal, its links forgotten on purge. Stubs play the tools and log their
#   calls.
# Usage: check_maintainer_scripts.sh DEB ARCH CPUINFO_DIR
set -eu
# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"
deb=$1
arch=$2
cpuinfo=$3

skip_without "$deb"
if ! command -v bwrap >/dev/null || ! bwrap --bind / / -- true 2>/dev/null; then
  echo "skipped: bubblewrap (bwrap) is missing or cannot make a mount namespace here"
  exit $SKIPPED
fi

make_work scripts
dpkg-deb --control "$deb" "$work/control"
log=$work/calls
stubs=$work/stubs

# stub NAME STATUS: NAME on PATH logs its arguments and ends with STATUS.
stub() {
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit %s\n' "$1" "$log" "$2" >"$stubs/$1"
  chmod +x "$stubs/$1"
}

if [ "$arch" = armhf ]; then
  mkdir "$stubs"
  # shellcheck disable=SC2016 # the stub expands them
  printf '#!/bin/sh\n[ "$*" = -m ] && echo "$STUB_MACHINE"\n' >"$stubs/uname"
  chmod +x "$stubs/uname"
  # uname -m, /proc/cpuinfo (a file in CPUINFO_DIR), dpkg's action, verdict.
  # Each sign of ARMv6 alone refuses; the ARM1176's "CPU architecture: 7"
  # does not make it an ARMv7. A 64-bit kernel's cpuinfo has no model name.
  while read -r machine board action verdict; do
    case=" uname -m $machine, $board, preinst $action"
    status=0
    bwrap --dev-bind / / --ro-bind "$cpuinfo/$board" /proc/cpuinfo \
      --setenv PATH "$stubs:$PATH" --setenv STUB_MACHINE "$machine" \
      -- "$work/control/preinst" "$action" >"$work/out" 2>&1 || status=$?
    case $verdict in
    refused)
      [ $status -ne 0 ] || fail "$case: accepted"
      cp "$work/out" "$work/refusal"
      for words in ARMv6 ARMv7 SIGILL "Raspberry Pi OS's own compiler targets ARMv6" docs/pi.md; do
        tr -s ' \n' '  ' <"$work/out" | grep -qF "$words" ||
          fail "$case: the message does not say \"$words\""
      done
      ;;
    accepted)
      [ $status -eq 0 ] || fail "$case: refused, status $status"
      [ ! -s "$work/out" ] || fail "$case: says $(cat "$work/out")"
      ;;
    esac
  done <<END
armv6l  pi-zero-w          install        refused
armv6l  pi-zero-w          upgrade        refused
armv7l  pi-zero-w          install        refused
armv6l  pi-3-32bit-kernel  install        refused
armv6l  pi-zero-w          abort-upgrade  accepted
armv7l  pi-3-32bit-kernel  install        accepted
armv7l  pi-3-32bit-kernel  upgrade        accepted
aarch64 pi-3-64bit-kernel  install        accepted
END
  echo "preinst on ARMv6:"
  cat "$work/refusal"
fi

# The tools that the scripts call, as stubs that log their calls;
# deb-systemd-helper says the unit was never enabled by the package.
reset_stubs() {
  rm -rf "$stubs"
  mkdir "$stubs"
  : >"$log"
  stub systemd-sysusers "$1"
  stub udevadm "$2"
  stub systemctl 0
  stub deb-systemd-invoke 0
  stub deb-systemd-helper 1
}

# The calls that matter here, ";"-separated: not deb-systemd-helper's
# bookkeeping of the enablement links.
sysusers="systemd-sysusers kelmor-poll.conf"
reload="systemctl --system daemon-reload"
restart="deb-systemd-invoke try-restart kelmor-poll.service"
udev="udevadm control --reload;udevadm trigger --subsystem-match=gpio --action=change;udevadm settle --timeout=10"
# The script and dpkg's arguments ("-" for none); the tools' state (all,
# udevadm-fails, sysusers-fails); whether udev and systemd run (/run/udev,
# /run/systemd/system); the expected status and calls. Installing starts
# nothing; an upgrade try-restarts the service (it restarts only a running
# one); a change in the node exporter's folder too; removing stops it.
while read -r script action version tools udev systemd expected calls; do
  case=" $script $action $version, tools $tools, udev $udev, systemd $systemd"
  sysusers_status=0 udevadm_status=0
  [ "$tools" != udevadm-fails ] || udevadm_status=1
  [ "$tools" != sysusers-fails ] || sysusers_status=1
  reset_stubs $sysusers_status $udevadm_status
  run=""
  [ "$udev" = no ] || run="--dir /run/udev"
  [ "$systemd" = no ] || run="$run --dir /run/systemd/system"
  [ "$version" != - ] || version=""
  status=0
  # shellcheck disable=SC2086 # $run and $version are zero or more words
  bwrap --dev-bind / / --tmpfs /run $run --setenv PATH "$stubs:/usr/bin:/bin" \
    -- "$work/control/$script" "$action" $version >"$work/out" 2>&1 || status=$?
  [ $status -eq "$expected" ] || fail "$case: status $status, not $expected: $(cat "$work/out")"
  actual=$(grep -v '^deb-systemd-helper ' "$log" | paste -sd ';')
  [ "${actual:--}" = "$calls" ] || fail "$case: called ${actual:-nothing}, not $calls"
done <<END
postinst configure     -       all            yes yes 0 $sysusers;$reload;$udev
postinst configure     1.0.0-0 all            yes yes 0 $sysusers;$reload;$restart;$udev
postinst configure     -       all            no  no  0 $sysusers
postinst configure     -       udevadm-fails  yes yes 0 $sysusers;$reload;$udev
postinst configure     -       sysusers-fails yes yes 1 $sysusers
postinst triggered     /var/lib/prometheus/node-exporter all yes yes 0 $restart
postinst triggered     /var/lib/prometheus/node-exporter all yes no 0 -
prerm    remove        -       all            yes yes 0 deb-systemd-invoke stop kelmor-poll.service
prerm    remove        -       all            yes no  0 -
prerm    upgrade       1.0.1-1 all            yes yes 0 -
postrm   remove        -       all            yes yes 0 $reload
postrm   purge         -       all            yes yes 0 -
END
# Purging forgets the links that enabling the service made.
reset_stubs 0 0
PATH="$stubs:/usr/bin:/bin" "$work/control/postrm" purge >/dev/null 2>&1 || fail "postrm purge failed"
grep -qx "deb-systemd-helper purge kelmor-poll.service" "$log" ||
  fail "postrm purge: no deb-systemd-helper purge kelmor-poll.service: $(paste -sd ';' "$log")"

[ $failed -eq 0 ] && echo "ok: the maintainer scripts of $deb"
exit $failed
