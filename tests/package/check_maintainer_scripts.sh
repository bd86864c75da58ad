#!/bin/sh
# Runs the maintainer scripts of one kelmor-poll package as dpkg does, each in
# a bubblewrap sandbox that plays the system they meet:
# - preinst (armhf only): refuses an ARMv6 processor, told by `uname -m` or by
#   /proc/cpuinfo's model name, with a message that says why and what to do
#   instead, and accepts ARMv7 and 64-bit ones. A file bound over
#   /proc/cpuinfo and a uname stub first on PATH play the board.
# - postinst: makes the gpio group with systemd-sysusers and has udev apply
#   the GPIO rule where those tools and udev exist, and succeeds where they do
#   not (a chroot, a container). Stubs play the tools and log their calls.
# Usage: check_maintainer_scripts.sh DEB ARCH CPUINFO_DIR
set -eu
SKIPPED=77
deb=$1
arch=$2
cpuinfo=$3

if [ ! -f "$deb" ]; then
  echo "skipped: no $deb; tools/package.sh writes it"
  exit $SKIPPED
fi
if ! command -v bwrap >/dev/null || ! bwrap --bind / / -- true 2>/dev/null; then
  echo "skipped: bubblewrap (bwrap) is missing or cannot make a mount namespace here"
  exit $SKIPPED
fi

fail() {
  echo "FAIL: $*"
  failed=1
}
failed=0

work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-scripts-XXXXXX")
trap 'rm -rf "$work"' EXIT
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

applied="systemd-sysusers kelmor-poll.conf;udevadm control --reload;udevadm trigger --subsystem-match=gpio --action=change;udevadm settle --timeout=10"
# dpkg's action; the tools (both, none, or one that fails); whether udev
# runs (/run/udev); the expected status and calls (";"-separated).
while read -r action tools udev expected calls; do
  case=" postinst $action, tools $tools, udev $udev"
  rm -rf "$stubs" "$log"
  mkdir "$stubs"
  : >"$log"
  case $tools in
  both | udevadm-fails | sysusers-fails)
    sysusers_status=0 udevadm_status=0
    [ "$tools" != udevadm-fails ] || udevadm_status=1
    [ "$tools" != sysusers-fails ] || sysusers_status=1
    stub systemd-sysusers $sysusers_status
    stub udevadm $udevadm_status
    ;;
  esac
  run=""
  [ "$udev" = no ] || run="--dir /run/udev"
  status=0
  # shellcheck disable=SC2086 # $run is zero or two words
  bwrap --dev-bind / / --tmpfs /run $run --setenv PATH "$stubs" \
    -- "$work/control/postinst" "$action" >"$work/out" 2>&1 || status=$?
  [ $status -eq "$expected" ] || fail "$case: status $status, not $expected: $(cat "$work/out")"
  actual=$(paste -sd ';' "$log")
  [ "${actual:--}" = "$calls" ] || fail "$case: called ${actual:-nothing}, not $calls"
done <<END
configure     both           yes 0 $applied
configure     both           no  0 systemd-sysusers kelmor-poll.conf
configure     none           yes 0 -
configure     udevadm-fails  yes 0 $applied
configure     sysusers-fails yes 1 systemd-sysusers kelmor-poll.conf
abort-upgrade both           yes 0 -
END

[ $failed -eq 0 ] && echo "ok: the maintainer scripts of $deb"
exit $failed
