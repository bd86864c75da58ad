// Stand-in for the serial part of the Raspberry Pi GPIO library: raw 8N1 on
// any terminal device, with a read that gives up after ten seconds.
#include <wiringSerial.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace {

// VTIME counts tenths of a second: a read waits up to ten seconds for a byte.
constexpr cc_t read_timeout_deciseconds = 100;

constexpr std::array<std::pair<int, speed_t>, 18> speeds{{
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
}};

bool speed_for(int baud, speed_t *speed) {
  for (const auto &[rate, code] : speeds) {
    if (rate == baud) {
      *speed = code;
      return true;
    }
  }
  return false;
}

bool make_raw(int fd, speed_t speed) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    return false;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = read_timeout_deciseconds;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

extern "C" {

int serialOpen(const char *device, const int baud) {
  speed_t speed = B0;
  if (!speed_for(baud, &speed)) {
    errno = EINVAL;
    return -2;
  }
  // Non-blocking only while opening, so that a line without carrier cannot
  // hold up the open; reads then block up to the time-out.
  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      !make_raw(fd, speed)) {
    const int reason = errno;
    close(fd);
    errno = reason;
    return -1;
  }
  return fd;
}

void serialClose(const int fd) { close(fd); }

void serialFlush(const int fd) { tcflush(fd, TCIOFLUSH); }

void serialPutchar(const int fd, const unsigned char c) {
  while (write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

int serialGetchar(const int fd) {
  unsigned char c = 0;
  ssize_t n = 0;
  do {
    n = read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? c : -1;
}

}  // extern "C"
