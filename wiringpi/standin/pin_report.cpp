// The pin report: when KELMOR_PIN_REPORT names a Unix datagram socket at
// start-up, each pin write sends it one datagram of text
//
//   "<pin> <level> <time>\n"      e.g. "27 0 1119050337\n"
//
// with the BCM pin number, the level written (0 or 1) and the time of the
// write in microseconds of CLOCK_MONOTONIC, the clock that a simulated bus on
// the same machine keeps. Without the variable nothing is sent; a listener
// that is missing or busy loses the datagram and never holds the program up.
#include "pin_report.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kelmor::standin::pin_report {
namespace {

constexpr char kListenerVariable[] = "KELMOR_PIN_REPORT";

struct Listener {
  int socket = -1;
  sockaddr_un address{};
};

// Read once before main, so that a report from a signal handler finds the
// socket ready and touches nothing but it.
Listener open_listener() {
  Listener opened;
  const char *path = std::getenv(kListenerVariable);
  const std::size_t length = path != nullptr ? std::strlen(path) : 0;
  if (length == 0 || length >= sizeof opened.address.sun_path) {
    return opened;
  }
  opened.address.sun_family = AF_UNIX;
  std::memcpy(opened.address.sun_path, path, length);
  opened.socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return opened;
}

const Listener listener = open_listener();

// Appends value in decimal; returns the new end.
char *append_number(char *at, uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    *at++ = digits[--count];
  }
  return at;
}

uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000U +
         static_cast<uint64_t>(now.tv_nsec) / 1000U;
}

}  // namespace

void report_pin_level(int pin, int level) {
  if (listener.socket < 0 || pin < 0) {
    return;
  }
  char text[48];
  char *end = append_number(text, static_cast<uint64_t>(pin));
  *end++ = ' ';
  *end++ = level != 0 ? '1' : '0';
  *end++ = ' ';
  end = append_number(end, monotonic_us());
  *end++ = '\n';
  const int saved = errno;
  sendto(listener.socket, text, static_cast<std::size_t>(end - text),
         MSG_DONTWAIT | MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr *>(&listener.address),
         sizeof listener.address);
  errno = saved;
}

}  // namespace kelmor::standin::pin_report
