#!/bin/busybox sh
# /init of the emulated Raspberry Pi: sets up the board as the program sees it
# on a Pi with the RS-485 board ("/dev/ttySC1" is the PL011, whose far end is a
# pty on the host; "/etc/issue" reads as a Raspbian system's), runs the checks
# named on the kernel command line and reports on the console in lines
#   @@kelmor CHECK KEY VALUE...
# ending with "@@kelmor done". Program output goes as hex, byte for byte.
#
# Kernel command line:
#   kelmor.checks=poll,busy,noaccess,frames,debian,turn   the checks, in this order
#   kelmor.cycles=N      poll: polling cycles before the interrupt (default 3)
#   kelmor.frames=81o,72e,...                 frames: the frames, in order
#
# The program under test is /usr/bin/kelmor-poll, the helper
# /usr/bin/kelmor-pi-helper.
/bin/busybox mkdir -p /bin /proc /sys /dev /tmp /etc
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t debugfs debugfs /sys/kernel/debug
# With the watchdog driver, "reboot -f" ends QEMU (run with -no-reboot).
insmod /lib/modules/bcm2835_wdt.ko
printf 'Raspbian GNU/Linux 12 \\n \\l\n\n' >/etc/issue
echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >/etc/passwd
echo 'nogroup:x:65534:' >/etc/group
ln -s ttyAMA0 /dev/ttySC1

PROGRAM=/usr/bin/kelmor-poll
HELPER=/usr/bin/kelmor-pi-helper
# BCM 27 and 22 in the kernel's debugfs listing, which names lines by their
# global number: the chip's base plus the offset.
base=$(sed -n 's/^gpiochip0: GPIOs \([0-9]*\)-.*pinctrl-bcm2835.*/\1/p' \
  /sys/kernel/debug/gpio)

say() { echo "@@kelmor $*"; }
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
param() { tr ' ' '\n' </proc/cmdline | sed -n "s/^kelmor\.$1=//p"; }

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
  tries=$2
  until eval "$1"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    usleep 100000
  done
}

# Reports how a program run ended: status, standard output, standard error.
report_run() {
  say "$1" status "$2"
  say "$1" stdout "$(hex /tmp/out)"
  say "$1" stderr "$(hex /tmp/err)"
}

gpio_lines() {
  grep -E "^ gpio-($((base + 27))|$((base + 22))) " /sys/kernel/debug/gpio
}

# The program polls the simulated probe on the host. After each cycle's last
# line it sleeps two seconds: both direction pins are sampled then. The GPIO
# events come last, as "SECONDS gpio_value: LINE set LEVEL" with global line
# numbers.
check_poll() {
  cycles=$(param cycles)
  cycles=${cycles:-3}
  # The kernel's GPIO events record every level and direction set.
  echo 1 >/sys/kernel/debug/tracing/events/gpio/enable
  "$PROGRAM" >/tmp/out 2>/tmp/err &
  pid=$!
  seen=0
  while [ "$seen" -lt "$cycles" ]; do
    if ! wait_for "[ \$(grep -c 'set addr to' /tmp/out) -gt $seen ]" 300; then
      say poll timeout "after $seen cycles"
      break
    fi
    seen=$((seen + 1))
    gpio_lines | while read -r line; do say poll gpio "$line"; done
  done
  kill -INT "$pid"
  wait "$pid"
  report_run poll $?
  sed -n 's/.* \([0-9.]*\): \(gpio_.*\)/\1 \2/p' /sys/kernel/debug/tracing/trace |
    while read -r line; do say poll trace "$line"; done
}

# Another program holds GPIO27: the program must say so and end.
check_busy() {
  "$HELPER" hold /dev/gpiochip0 27 >/tmp/held &
  holder=$!
  wait_for "grep -q held /tmp/held" 100 || say busy holder "did not claim"
  timeout 30 "$PROGRAM" >/tmp/out 2>/tmp/err
  report_run busy $?
  kill "$holder"
  wait "$holder"
}

# A user who may not open /dev/gpiochip0 (root's only here).
check_noaccess() {
  timeout 30 su nobody -c "exec $PROGRAM" >/tmp/out 2>/tmp/err
  report_run noaccess $?
}

# The turn-round on the PL011 for one cycle: the kernel's GPIO events and the
# program's TIOCSERGETLSR calls (ioctl 0x5459), as "SECONDS gpio_value: LINE
# set LEVEL" and "SECONDS sys_ioctl(...)".
check_turn() {
  tracing=/sys/kernel/debug/tracing
  echo 1 >"$tracing"/events/gpio/enable
  echo 'cmd == 0x5459' >"$tracing"/events/syscalls/sys_enter_ioctl/filter
  echo 1 >"$tracing"/events/syscalls/sys_enter_ioctl/enable
  echo >"$tracing"/trace
  "$PROGRAM" >/tmp/out 2>/tmp/err &
  pid=$!
  wait_for "grep -q 'set addr to' /tmp/out" 300 || say turn timeout "no cycle"
  kill -INT "$pid"
  wait "$pid"
  say turn status $?
  sed -n 's/.* \([0-9.]*\): \(gpio_value.*\|sys_ioctl.*\)/\1 \2/p' \
    "$tracing"/trace | while read -r line; do say turn trace "$line"; done
}

check_frames() {
  "$HELPER" frames /dev/ttyAMA0 $(param frames | tr ',' ' ') >/tmp/out 2>/tmp/err
  say frames status $?
  say frames stderr "$(hex /tmp/err)"
  while read -r line; do say frames row "$line"; done </tmp/out
}

# Debian's /etc/issue, as on 64-bit Raspberry Pi OS: the device tree's model
# tells the Pi, and the program polls until the first cycle is done.
check_debian() {
  say debian model "$(tr -d '\000' </proc/device-tree/model)"
  printf 'Debian GNU/Linux 12 \\n \\l\n\n' >/etc/issue
  "$PROGRAM" >/tmp/out 2>/tmp/err &
  pid=$!
  wait_for "grep -q 'set addr to' /tmp/out" 300 || say debian timeout "no cycle"
  kill -INT "$pid"
  wait "$pid"
  report_run debian $?
  printf 'Raspbian GNU/Linux 12 \\n \\l\n\n' >/etc/issue
}

say setup gpio-base "$base"
for check in $(param checks | tr ',' ' '); do
  say "$check" start
  "check_$check"
done
say done
reboot -f
