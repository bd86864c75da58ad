#!/bin/sh
# The installed package under systemd on the emulated Pi
# (tools/emulated-pi/run), against kelmor-sim on the host at the far end of
# the PL011 (/dev/ttySC1). Reports on standard output in lines
#   CHECK KEY VALUE
# (a value of several lines as hex), each check ending with "CHECK done".
# Arguments: the checks, in order, from
#   repository install start metrics stop kill watchdog unknown sched lost
#   upgrade autopkgtest remove nogroup
# and "raspbian-issue", which makes /etc/issue a 32-bit Raspberry Pi OS's
# first. The packages come from the signed apt repository in /root/repo.tar
# (tests/install/make-repository.sh), the older and the newer version named
# in /root/versions ("OLDER NEWER"; apt finds the newer by itself); the
# package's autopkgtests are in /root/debian-tests; /root/clock is the
# host's time when the boot began.
set -u
UNIT=kelmor-poll.service
read -r OLDER _ </root/versions

say() { echo "$*"; }
hex() { od -An -v -tx1 | tr -d ' \n'; }

# Waits up to $2 half seconds for the command $1 to succeed.
wait_for() {
  tries=$2
  until eval "$1"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.5
  done
}

show() { systemctl show -p "$1" --value "$UNIT"; }
main_pid() { show MainPID; }
# The program's own lines in the journal (not systemd's about it).
program_lines() { journalctl -q --no-pager -o cat "_SYSTEMD_UNIT=$UNIT"; }
readings() { program_lines | grep -c '^temperature='; }
# "gpio_in hi", "gpio_out lo", ... of a BCM pin: its function and level,
# from the pin controller.
pin_state() {
  sed -n "s/^pin $1 (gpio$1) .*function \([a-z_]*\) in \([a-z]*\);.*/\1 \2/p" \
    /sys/kernel/debug/pinctrl/*pinctrl-bcm2835*/pins 2>/dev/null || true
}
# Waits up to $1 half seconds for a reading beyond the $2 already there.
wait_reading() { wait_for "[ \$(readings) -gt $2 ]" "$1"; }

# The process of the running service, as the kernel sees it.
report_process() {
  pid=$(main_pid)
  say "$1" user "$(ps -o user= -p "$pid")"
  say "$1" uid "$(sed -n 's/^Uid:\t\([0-9]*\).*/\1/p' "/proc/$pid/status")"
  groups=
  for gid in $(sed -n 's/^Groups:\t//p' "/proc/$pid/status"); do
    groups="$groups $(getent group "$gid" | cut -d: -f1)"
  done
  say "$1" groups "${groups# }"
  say "$1" capabilities "$(sed -n 's/^CapEff:\t//p' "/proc/$pid/status")"
  say "$1" seccomp "$(sed -n 's/^Seccomp:\t//p' "/proc/$pid/status")"
  say "$1" policy "$(chrt -p "$pid" | sed -n 's/.*scheduling policy: //p')"
  say "$1" priority "$(chrt -p "$pid" | sed -n 's/.*scheduling priority: //p')"
  say "$1" devices "$(ls -l "/proc/$pid/fd" | sed -n 's/.* -> //p' | sort | tr '\n' ' ')"
  # Every chip: libgpiod 2 (Debian 13) takes a chip only as -c CHIP.
  gpioinfo | grep kelmor-poll | tr -s ' \t' ' ' |
    while read -r line; do say "$1" gpioinfo "$line"; done
}

# The repository as a user adds one: its key named in the source line. The
# emulated Pi has no clock of its own: it takes the host's (in /root/clock
# when the boot began, plus the time since), as a Pi takes the network's,
# since apt refuses a Release file dated in its future. It has no network
# either: only this source is read.
check_repository() {
  date -s "@$(($(cat /root/clock) + $(cut -d. -f1 /proc/uptime)))" >/dev/null
  tar -C /root -xf /root/repo.tar
  echo "deb [signed-by=/root/repo/key.gpg] file:/root/repo kelmor main" \
    >/etc/apt/sources.list.d/kelmor.list
  apt-get update -o Dir::Etc::SourceList=/etc/apt/sources.list.d/kelmor.list \
    -o Dir::Etc::SourceParts=- -o APT::Get::List-Cleanup=false >/tmp/update.out 2>&1
  say repository status $?
  say repository apt "$(hex </tmp/update.out)"
  say repository versions "$(apt-cache madison kelmor-poll | awk '{ print $3 }' | tr '\n' ' ')"
}

# The older version from the repository.
check_install() {
  apt-get install -y "kelmor-poll=$OLDER" >/tmp/apt.out 2>&1
  say install status $?
  say install version "$(dpkg-query -W -f='${Version}' kelmor-poll)"
  say install newly "$(sed -n "s/.* \([0-9]*\) newly installed.*/\1/p" /tmp/apt.out)"
  say install apt "$(hex </tmp/apt.out)"
  say install depends "$(dpkg-query -W -f='${Depends}' kelmor-poll)"
  say install enabled "$(systemctl is-enabled "$UNIT")"
  say install active "$(systemctl is-active "$UNIT")"
}

check_start() {
  systemctl enable --now "$UNIT" >/tmp/enable.out 2>&1
  say start status $?
  wait_reading 120 2 || say start timeout "no third reading"
  say start active "$(systemctl is-active "$UNIT")"
  say start enabled "$(systemctl is-enabled "$UNIT")"
  say start type "$(show Type)"
  say start watchdog "$(show WatchdogUSec)"
  # What the program told systemd, as systemctl status shows it.
  say start status-text "$(systemctl status --no-pager "$UNIT" | sed -n 's/^ *Status: "\(.*\)"$/\1/p')"
  report_process start
  say start journal "$(program_lines | hex)"
  say start gpiomem "$(journalctl -q --no-pager -u "$UNIT" | grep -c gpiomem)"
}

check_stop() {
  systemctl stop "$UNIT"
  say stop status $?
  say stop last "$(program_lines | tail -n 1)"
  say stop state "$(show ActiveState) $(show Result) $(show ExecMainCode) $(show ExecMainStatus)"
  say stop pin27 "$(pin_state 27)"
  # The service took its link in the exporter's folder away.
  say stop link "$([ -L /var/lib/prometheus/node-exporter/kelmor-poll.prom ] && echo present || echo none)"
  # The node exporter, asked again, serves no reading of the stopped service.
  say stop metrics "$(scrape | grep '^kelmor_' | hex)"
}

# Prometheus' node exporter, as Debian's package installs and starts it.
scrape() { curl -sS --max-time 30 http://localhost:9100/metrics; }
check_metrics() {
  say metrics exporter "$(systemctl is-active prometheus-node-exporter)"
  wait_for "scrape | grep -q '^kelmor_temperature_celsius '" 120 ||
    say metrics timeout "no kelmor_temperature_celsius"
  scrape >/tmp/metrics
  say metrics kelmor "$(grep '^kelmor_' /tmp/metrics | hex)"
  say metrics scrape-error "$(sed -n 's/^node_textfile_scrape_error //p' /tmp/metrics)"
  say metrics link "$(readlink /var/lib/prometheus/node-exporter/kelmor-poll.prom)"
  say metrics file "$(stat -c '%U %a' /run/kelmor-poll/kelmor-poll.prom)"
}

# The main process stopped (SIGSTOP) sends no WATCHDOG=1: systemd ends it
# and starts it again.
check_watchdog() {
  start_polling watchdog
  before=$(readings)
  stopped=$(cut -d' ' -f1 /proc/uptime)
  kill -STOP "$old"
  wait_for "[ \$(show NRestarts) -gt $restarts ]" 180 || say watchdog timeout "no restart"
  say watchdog restarts "$(($(show NRestarts) - restarts))"
  # From the stop to the new process's start, as systemd recorded it.
  say watchdog seconds "$(echo "$stopped $(show ExecMainStartTimestampMonotonic)" |
    awk '{ printf "%.1f", $2 / 1e6 - $1 }')"
  say watchdog journal "$(journalctl -q --no-pager -u "$UNIT" | grep -i watchdog | hex)"
  wait_reading 120 "$before" || say watchdog timeout "no reading after the restart"
  say watchdog old-alive "$([ -d "/proc/$old" ] && echo yes || echo no)"
  say watchdog active "$(systemctl is-active "$UNIT")"
}

# Starts the unit and waits for a reading ($1: the check that reports a
# time-out); then old is the main process and restarts systemd's count.
start_polling() {
  systemctl start "$UNIT"
  before=$(readings)
  wait_reading 120 "$before" || say "$1" timeout "no reading after the start"
  old=$(main_pid)
  restarts=$(show NRestarts)
}

check_kill() {
  start_polling kill
  before=$(readings)
  killed=$(cut -d' ' -f1 /proc/uptime)
  kill -9 "$old"
  wait_for "[ \$(main_pid) -ne $old ] && [ \$(main_pid) -ne 0 ]" 60 ||
    say kill timeout "not started again"
  # From the kill to the new process's start, as systemd recorded it.
  say kill seconds "$(echo "$killed $(show ExecMainStartTimestampMonotonic)" |
    awk '{ printf "%.1f", $2 / 1e6 - $1 }')"
  say kill restarts "$(($(show NRestarts) - restarts))"
  wait_reading 120 "$before" || say kill timeout "no reading after the restart"
  say kill readings "$(($(readings) - before))"
}

# How long BCM 27 stays low for each request while eight busy loops compete
# for the CPUs, under each scheduling policy: the unit's and, through a
# drop-in, the normal one. Reported as "sched POLICY lows MS..." from the
# kernel's GPIO events.
check_sched() {
  base=$(sed -n 's/^gpiochip0: GPIOs \([0-9]*\)-.*pinctrl-bcm2835.*/\1/p' \
    /sys/kernel/debug/gpio)
  dropin=/run/systemd/system/$UNIT.d
  for policy in unit other; do
    if [ "$policy" = other ]; then
      mkdir -p "$dropin"
      printf '[Service]\nCPUSchedulingPolicy=other\nCPUSchedulingPriority=\n' >"$dropin/policy.conf"
    fi
    systemctl daemon-reload
    systemctl restart "$UNIT"
    wait_reading 120 "$(readings)" || say sched timeout "no reading ($policy)"
    say sched "$policy-policy" "$(chrt -p "$(main_pid)" | sed -n 's/.*scheduling policy: //p')"
    echo 1 >/sys/kernel/debug/tracing/events/gpio/gpio_value/enable
    echo >/sys/kernel/debug/tracing/trace
    hogs=
    for _ in 1 2 3 4 5 6 7 8; do
      sh -c 'while :; do :; done' &
      hogs="$hogs $!"
    done
    wait_reading 120 "$(($(readings) + 2))" || say sched timeout "no readings ($policy)"
    # shellcheck disable=SC2086 # one process a word
    kill $hogs
    echo 0 >/sys/kernel/debug/tracing/events/gpio/gpio_value/enable
    say sched "$policy" "$(sed -n "s/.* \([0-9.]*\): gpio_value: $((base + 27)) set \([01]\).*/\1 \2/p" \
      /sys/kernel/debug/tracing/trace |
      awk '$2 == 0 { low = $1 } $2 == 1 && low { printf "%.1f ", ($1 - low) * 1000; low = 0 }')"
  done
  rm -rf "$dropin"
  systemctl daemon-reload
  systemctl stop "$UNIT"
}

# A board the program does not know (another /etc/issue and device-tree
# model, bound over the real ones for the service alone): it never says
# ready, its status says why, and systemd's start time-out (8 s here) ends
# it and starts it again.
check_unknown() {
  systemctl stop "$UNIT"
  fake=/run/kelmor-unknown
  dropin=/run/systemd/system/$UNIT.d
  mkdir -p "$fake" "$dropin"
  printf 'Armbian 23.8 \\n \\l\n' >"$fake/issue"
  printf 'Banana Pi BPI-M2 Zero\0' >"$fake/model"
  printf '[Service]\nTimeoutStartSec=8\nBindReadOnlyPaths=%s %s\n' \
    "$fake/issue:/etc/issue" "$fake/model:/sys/firmware/devicetree/base/model" \
    >"$dropin/unknown.conf"
  systemctl daemon-reload
  systemctl start --no-block "$UNIT"
  wait_for "[ -n \"\$(show StatusText)\" ]" 20 || say unknown timeout "no status"
  say unknown state "$(show ActiveState) $(show SubState)"
  say unknown status-text "$(show StatusText)"
  # Counted from this start: a start by hand sets NRestarts back to 0.
  restarts=$(show NRestarts)
  wait_for "[ \$(show NRestarts) -gt $restarts ]" 60 || say unknown timeout "no restart"
  say unknown timed-out "$(journalctl -q --no-pager -u "$UNIT" | grep -c 'start operation timed out')"
  systemctl stop "$UNIT"
  rm -rf "$fake" "$dropin"
  systemctl daemon-reload
}

# The serial device goes away under the program: a hang-up of the port
# (TIOCVHANGUP), after which a read gives end of file and a write EIO, as
# when its driver is unbound. (The PL011's driver, built in, cannot be.)
hang_up() {
  perl -e 'open(my $port, "+<", $ARGV[0]) or die "$ARGV[0]: $!\n";
    ioctl($port, 0x5437, 0) or die "TIOCVHANGUP: $!\n"' "$1"
}
check_lost() {
  start_polling lost
  lines=$(program_lines | wc -l)
  hang_up /dev/ttySC1
  wait_for "[ \$(show NRestarts) -gt $restarts ]" 40 || say lost timeout "no restart"
  say lost restarts "$(($(show NRestarts) - restarts))"
  say lost old-alive "$([ -d "/proc/$old" ] && echo yes || echo no)"
  say lost lines "$(program_lines | tail -n "+$((lines + 1))" | hex)"
  before=$(readings)
  wait_reading 120 "$before" || say lost timeout "no reading after the restart"
  say lost active "$(systemctl is-active "$UNIT")"
}

# The running, enabled service of the older version, upgraded with apt to
# the newer: the main process afterwards must run the new program file, the
# readings go on, and systemd started the service once in between.
check_upgrade() {
  start_polling upgrade
  began=$(date +%s)
  apt-get upgrade -y >/tmp/upgrade.out 2>&1
  say upgrade status $?
  say upgrade apt "$(hex </tmp/upgrade.out)"
  say upgrade version "$(dpkg-query -W -f='${Version}' kelmor-poll)"
  wait_for "[ \$(main_pid) -ne 0 ] && [ \$(main_pid) -ne $old ]" 60 || say upgrade timeout "no new process"
  pid=$(main_pid)
  say upgrade new-process "$([ "$pid" -ne "$old" ] && echo yes || echo no)"
  say upgrade old-alive "$([ -d "/proc/$old" ] && echo yes || echo no)"
  say upgrade exe "$(readlink "/proc/$pid/exe")"
  # The very file that the new package installed, not the old one unlinked.
  say upgrade same-file "$([ "$(stat -L -c %d:%i "/proc/$pid/exe")" = "$(stat -c %d:%i /usr/bin/kelmor-poll)" ] && echo yes || echo no)"
  # systemd's "Started" messages of the unit (its job done) since then.
  say upgrade starts "$(journalctl -q --no-pager --since "@$began" _PID=1 "UNIT=$UNIT" \
    MESSAGE_ID=39f53479d3a045ac8e11786248231fbf | wc -l)"
  before=$(readings)
  wait_reading 120 "$before" || say upgrade timeout "no reading after the upgrade"
  # From the old process's last reading to the new one's first.
  say upgrade gap "$( (journalctl -q -o short-unix --no-pager "_SYSTEMD_UNIT=$UNIT" "_PID=$old" | grep temperature= | tail -n 1
    journalctl -q -o short-unix --no-pager "_SYSTEMD_UNIT=$UNIT" "_PID=$pid" | grep -m 1 temperature=) |
    awk 'NR == 1 { t = $1 } NR == 2 { printf "%.1f", $1 - t }')"
  wait_for "scrape | awk '/^kelmor_reading_timestamp_seconds / { exit !(\$2 >= $began) }'" 120 ||
    say upgrade timeout "no newer reading in the metrics"
  say upgrade metrics "$(scrape | grep -c '^kelmor_temperature_celsius 23.5$')"
  say upgrade active "$(systemctl is-active "$UNIT")"
  say upgrade enabled "$(systemctl is-enabled "$UNIT")"
}

# The package's autopkgtests (debian/tests/control), each run as root as
# autopkgtest runs them on a testbed, with the package installed; status 77
# of a test marked skippable is a skip.
check_autopkgtest() {
  systemctl stop "$UNIT"
  for test in $(sed -n 's/^Tests: *//p' /root/debian-tests/control | tr ',' ' '); do
    AUTOPKGTEST_TMP=$(mktemp -d) "/root/debian-tests/$test" >/tmp/test.out 2>&1
    say autopkgtest "$test" $?
    say autopkgtest "$test-output" "$(hex </tmp/test.out)"
  done
}

# Removing stops the service and keeps what the user set (the enablement
# link); purging leaves nothing of the package but the gpio group, which
# Debian keeps.
check_remove() {
  apt-get remove -y kelmor-poll >/dev/null 2>&1
  say remove status $?
  say remove active "$(systemctl is-active "$UNIT")"
  say remove kept "$(find /etc/systemd -name "$UNIT" | paste -sd ' ')"
  apt-get purge -y kelmor-poll >/dev/null 2>&1
  say remove purge-status $?
  say remove links "$(find /etc/systemd -name "$UNIT" | tr '\n' ' ')"
  say remove dpkg "$(dpkg-query -W kelmor-poll >/dev/null 2>&1 && echo known || echo forgotten)"
  say remove left "$(find / -xdev -name '*kelmor-poll*' ! -path '/root/repo/*' ! -path '/root/debian-tests/*' | tr '\n' ' ')"
  say remove group "$(getent group gpio | cut -d: -f1)"
}

# A Debian system on a Pi: no gpio group, the GPIO chips root's only.
check_nogroup() {
  groupdel gpio
  rm -f /etc/udev/rules.d/99-gpio.rules
  chown root:root /dev/gpiochip*
  chmod 600 /dev/gpiochip*
  say nogroup chip-before "$(stat -c '%G %a' /dev/gpiochip0)"
  apt-get install -y kelmor-poll >/dev/null 2>&1
  say nogroup install-status $?
  say nogroup chip "$(stat -c '%G %a' /dev/gpiochip0)"
  systemctl start "$UNIT"
  wait_reading 120 "$(readings)" || say nogroup timeout "no reading"
  say nogroup active "$(systemctl is-active "$UNIT")"
  report_process nogroup
  apt-get purge -y kelmor-poll >/dev/null 2>&1
  say nogroup purged-group "$(getent group gpio | cut -d: -f1)"
}

mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
say setup uptime "$(cut -d' ' -f1 /proc/uptime)"
say setup issue "$(head -n 1 /etc/issue)"
say setup kernel "$(uname -m) $(dpkg --print-architecture)"
for check in "$@"; do
  case $check in
    raspbian-issue) printf 'Raspbian GNU/Linux 12 \\n \\l\n\n' >/etc/issue ;;
    *)
      "check_$check"
      say "$check" "done" "$(cut -d' ' -f1 /proc/uptime)"
      ;;
  esac
done
