// Stand-in for the serial part of the Raspberry Pi GPIO library: raw 8N1 on
// any terminal device, with a read that gives up after ten seconds. A read
// takes all that the port already holds and serialGetchar hands it out one
// byte a call, as stdio does: an answer that came whole costs one system
// call, not one for each byte. serialDataAvail counts the bytes held so.
#include <wiringSerial.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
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

// The bytes a read brought beyond the one handed out, for a port that
// serialOpen opened. The program uses one port; a few slots serve callers
// with more. A descriptor without a slot is read one byte at a time.
constexpr int no_port = -1;
constexpr std::size_t input_slots = 4;
// The largest Modbus RTU frame.
constexpr std::size_t input_size = 256;
struct Input {
  int fd = no_port;
  std::size_t next = 0;  // the next byte to hand out
  std::size_t end = 0;   // one past the last byte fetched
  std::array<unsigned char, input_size> bytes{};
};
std::array<Input, input_slots> inputs{};

// The slot holding fd (no_port: a free one), or none.
Input *slot_of(int fd) {
  for (Input &input : inputs) {
    if (input.fd == fd) {
      return &input;
    }
  }
  return nullptr;
}

Input *input_of(int fd) { return fd < 0 ? nullptr : slot_of(fd); }

// A fresh descriptor holds nothing yet, also where a closed one had the
// same number.
void take_input_slot(int fd) {
  Input *input = input_of(fd);
  if (input == nullptr) {
    input = slot_of(no_port);
  }
  if (input != nullptr) {
    input->fd = fd;
    input->next = input->end = 0;
  }
}

// Runs in the program's stop handler too: plain stores only.
void drop_input(int fd, bool release) {
  Input *input = input_of(fd);
  if (input != nullptr) {
    input->next = input->end = 0;
    if (release) {
      input->fd = no_port;
    }
  }
}

// One read, continued after a signal: up to size bytes, 0 when the time-out
// passed without one (or the device hung up), -1 with errno on a failure.
ssize_t read_some(int fd, unsigned char *into, std::size_t size) {
  ssize_t n = 0;
  do {
    n = read(fd, into, size);
  } while (n < 0 && errno == EINTR);
  return n;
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
  take_input_slot(fd);
  return fd;
}

void serialClose(const int fd) {
  drop_input(fd, true);
  close(fd);
}

// What was fetched and not yet handed out is discarded with what waits in
// the port.
void serialFlush(const int fd) {
  drop_input(fd, false);
  tcflush(fd, TCIOFLUSH);
}

void serialPutchar(const int fd, const unsigned char c) {
  while (write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

int serialGetchar(const int fd) {
  Input *input = input_of(fd);
  if (input == nullptr) {
    unsigned char c = 0;
    return read_some(fd, &c, 1) == 1 ? c : -1;
  }
  if (input->next == input->end) {
    const ssize_t n = read_some(fd, input->bytes.data(), input->bytes.size());
    if (n <= 0) {
      return -1;
    }
    input->next = 0;
    input->end = static_cast<std::size_t>(n);
  }
  return input->bytes[input->next++];
}

// What was fetched and not yet handed out counts with what the port holds.
int serialDataAvail(const int fd) {
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0) {
    return -1;
  }
  const Input *input = input_of(fd);
  return input == nullptr
             ? waiting
             : waiting + static_cast<int>(input->end - input->next);
}

}  // extern "C"
