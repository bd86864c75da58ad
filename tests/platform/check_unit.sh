#!/bin/sh
# Installs the build under a private prefix, as `cmake --install` does on the
# Pi, and checks the systemd unit written there: it runs the installed
# kelmor-poll, stops it with SIGINT (the program's own stop sequence, exit
# status 0), restarts it after a failure and sends its console to the journal.
# It waits for the program's READY=1 (Type=notify), keeps a watchdog above
# the program's longest silence, gives it its runtime directory and AF_UNIX
# sockets alone, and links its metrics file into the node exporter's
# folder while it runs. It runs it as a transient user that may open the serial port and the GPIO
# devices, in a sandbox that systemd-analyze rates at an exposure of 2.0 or
# lower; systemd-analyze verifies the unit too. It allows /dev/gpiomem only
# to a build linked with the system wiringPi. The gpio group's sysusers.d
# line and the GPIO udev rule are installed beside it. Without
# systemd-analyze only the keys are checked and the test counts as skipped.
# Usage: check_unit.sh CMAKE BUILD_DIR UNIT_DIR GPIO_LIBRARY (system or standin)
set -eu
SKIPPED=77
cmake=$1
build=$2
unit_dir=$3
gpio_library=$4

case $unit_dir in
/*)
  echo "skipped: the unit folder $unit_dir is absolute; installing would touch the system"
  exit $SKIPPED
  ;;
esac

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-unit-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/$unit_dir/kelmor-poll.service
program=$prefix/bin/kelmor-poll

fail() {
  echo "FAIL: $*"
  failed=1
}
failed=0

# One "Section.Key=Value" line per assignment; a line that is neither a
# section header, an assignment, a comment nor blank fails the parse.
flatten() {
  awk '
    /^[ \t]*([#;].*)?$/ { next }
    /^\[[A-Za-z]+\]$/ { section = substr($0, 2, length($0) - 2); next }
    section != "" && /^[A-Za-z]+=/ { print section "." $0; next }
    { print "line " NR " does not parse: " $0 > "/dev/stderr"; bad = 1 }
    END { exit bad }' "$1"
}

entries=$(flatten "$unit") || fail "$unit does not parse"

# Keys that would hide what the program needs (PrivateDevices= hides the
# serial and GPIO nodes, ProcSubset=pid hides /proc/cpuinfo) are not known.
known="Unit.Description Unit.Documentation Unit.Wants Unit.After Service.Type
  Service.ExecStart Service.KillSignal Service.Restart Service.RestartSec
  Service.StandardOutput Service.StandardError Install.WantedBy
  Service.CPUSchedulingPolicy Service.CPUSchedulingPriority
  Service.DynamicUser Service.SupplementaryGroups Service.DevicePolicy
  Service.DeviceAllow Service.CapabilityBoundingSet Service.AmbientCapabilities
  Service.NoNewPrivileges Service.ProtectSystem Service.ProtectHome
  Service.PrivateTmp Service.PrivateMounts Service.ProtectProc
  Service.ProtectKernelTunables Service.ProtectKernelModules
  Service.ProtectKernelLogs Service.ProtectControlGroups Service.ProtectClock
  Service.ProtectHostname Service.UMask Service.PrivateNetwork
  Service.IPAddressDeny Service.RestrictAddressFamilies
  Service.RestrictNamespaces Service.RestrictRealtime Service.RestrictSUIDSGID
  Service.LockPersonality Service.MemoryDenyWriteExecute
  Service.SystemCallArchitectures Service.SystemCallFilter
  Service.SystemCallErrorNumber Service.WatchdogSec Service.RuntimeDirectory
  Service.ExecStartPre Service.ExecStopPost"
for key in $(echo "$entries" | sed 's/=.*//'); do
  case " $(echo $known) " in
  *" $key "*) ;;
  *) fail "unknown key $key" ;;
  esac
done

for expected in \
  "Service.ExecStart=$program" \
  "Service.KillSignal=SIGINT" \
  "Service.Type=notify" \
  "Service.RuntimeDirectory=kelmor-poll" \
  "Service.RestrictAddressFamilies=AF_UNIX" \
  "Service.Restart=on-failure" \
  "Service.StandardOutput=journal" \
  "Service.CPUSchedulingPolicy=fifo" \
  "Service.CPUSchedulingPriority=1" \
  "Service.RestrictRealtime=yes" \
  "Service.SupplementaryGroups=dialout gpio" \
  "Service.DeviceAllow=/dev/ttySC1 rw" \
  "Service.DeviceAllow=char-gpiochip rw" \
  "Unit.Wants=dev-ttySC1.device" \
  "Unit.After=dev-ttySC1.device" \
  "Install.WantedBy=multi-user.target"; do
  echo "$entries" | grep -qxF "$expected" || fail "no $expected"
done
# The stand-in never opens /dev/gpiomem; a unit that allows a missing node
# logs so at every start.
gpiomem=$(echo "$entries" | grep -c '^Service\.DeviceAllow=/dev/gpiomem rw$' || true)
case $gpio_library:$gpiomem in
system:1 | standin:0) ;;
*) fail "$gpiomem DeviceAllow=/dev/gpiomem lines in a build with the $gpio_library GPIO library" ;;
esac
for file in lib/sysusers.d/kelmor-poll.conf lib/udev/rules.d/60-kelmor-poll.rules; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
echo "$entries" | grep -qx 'Service\.RestartSec=[1-9][0-9]*' ||
  fail "no RestartSec of whole seconds"
# Above the longest silence of a working program: the 2-s cycle pause and a
# 10-s read time-out.
watchdog=$(echo "$entries" | sed -n 's/^Service\.WatchdogSec=\([0-9]*\)$/\1/p')
[ "${watchdog:-0}" -ge 20 ] || fail "no WatchdogSec of 20 s or more"
# While the service runs, a link in the node exporter's textfile folder,
# where that exists, leads to the metrics file in the runtime directory; it
# goes when the service stops. Both steps have full privileges ("+").
link=/var/lib/prometheus/node-exporter/kelmor-poll.prom
echo "$entries" | grep -qxF "Service.ExecStartPre=+/bin/sh -c 'test ! -d ${link%/*} || ln -sfT /run/kelmor-poll/kelmor-poll.prom $link'" ||
  fail "the service does not link $link to its metrics file when it starts"
echo "$entries" | grep -qxF "Service.ExecStopPost=+rm -f $link" ||
  fail "the service does not remove $link when it stops"
[ ! -e "$prefix/var" ] || fail "cmake --install put files in PREFIX/var: $(find "$prefix/var")"
[ -x "$program" ] || fail "$program is not installed"

# A relative prefix, as the demo gives, names a folder under the current one;
# systemd takes only an absolute ExecStart.
(cd "$prefix" && "$cmake" --install "$build" --prefix relative >/dev/null)
grep -qxF "ExecStart=$prefix/relative/bin/kelmor-poll" \
  "$prefix/relative/$unit_dir/kelmor-poll.service" ||
  fail "installed with a relative prefix, the unit's ExecStart is not absolute:" \
    "$(grep -h '^ExecStart=' "$prefix/relative/$unit_dir/kelmor-poll.service")"

if ! command -v systemd-analyze >/dev/null; then
  [ $failed -eq 0 ] || exit $failed
  echo "skipped: systemd-analyze not installed; checked the keys only"
  exit $SKIPPED
fi

# verify looks the unit's manual page up, the one installed with it.
report=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) ||
  fail "systemd-analyze verify failed"
[ -z "$report" ] || fail "systemd-analyze verify: $report"

# "→ Overall exposure level for kelmor-poll.service: 0.5 SAFE 😀"
exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "exposure: ${exposure:-none}"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' ||
  fail "exposure ${exposure:-not reported}, more than 2.0"

[ $failed -eq 0 ] && echo "ok: $unit"
exit $failed
