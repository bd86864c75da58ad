// The direct serial driver's frame-format checks over arbitrary arguments,
// on a real pty. The input is three little-endian 32-bit values: data bits,
// stop bits, parity. Checked: DEV_HARDWARE_UART_Set returns 1 exactly for 5-8
// data bits, 1 or 2 stop bits and one of "NnOoEeSs", then writes nothing to
// stderr and leaves the port raw with the stop bits asked for (or, when the
// port itself refuses the format, returns 0 with one perror line); otherwise
// it returns 0, writes exactly the message of the first invalid argument
// (data size, parity, stop bits, in that order) and leaves the port as it was.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "dev_hardware_UART.h"
#include "fuzz_support.h"

namespace {

using kelmor::fuzz::fail;

std::string refusal(int32_t databits, int32_t stopbits, int32_t parity) {
  if (databits < 5 || databits > 8) {
    return "Unsupported data size.\n";
  }
  const std::string parities = "NnOoEeSs";
  if (parity <= 0 || parity > 0x7F ||
      parities.find(static_cast<char>(parity)) == std::string::npos) {
    return "Unsupported parity.\n";
  }
  if (stopbits != 1 && stopbits != 2) {
    return "Unsupported stopbits.\n";
  }
  return "";
}

termios port_settings() {
  termios settings{};
  if (tcgetattr(hardware_UART.fd, &settings) != 0) {
    fail("tcgetattr on the pty failed");
  }
  return settings;
}

bool same(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

bool raw_with_stop_bits(const termios &t, int32_t stopbits) {
  return (t.c_lflag & (ICANON | ECHO | ECHOE | ISIG)) == 0 &&
         (t.c_oflag & OPOST) == 0 &&
         (t.c_iflag & (ICRNL | INLCR | IXON | IXOFF | IXANY)) == 0 &&
         (t.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD) &&
         ((t.c_cflag & CSTOPB) != 0) == (stopbits == 2) && t.c_cc[VMIN] == 1 &&
         t.c_cc[VTIME] == 150;
}

kelmor::fuzz::StreamCapture &errors() {
  static kelmor::fuzz::StreamCapture capture(STDERR_FILENO);
  return capture;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  int master = -1;
  int slave = -1;
  const bool opened = openpty(&master, &slave, nullptr, nullptr, nullptr) == 0;
  kelmor::fuzz::require(opened ? "" : "openpty failed", "pty");
  hardware_UART.fd = slave;
  errors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int32_t databits = kelmor::fuzz::take_int32(data, size);
  const int32_t stopbits = kelmor::fuzz::take_int32(data, size);
  const int32_t parity = kelmor::fuzz::take_int32(data, size);
  const termios before = port_settings();
  errors().begin();
  const int result = DEV_HARDWARE_UART_Set(databits, stopbits, parity);
  const std::string message = errors().end();
  const termios after = port_settings();

  const std::string expected = refusal(databits, stopbits, parity);
  const std::string call = "DEV_HARDWARE_UART_Set(" + std::to_string(databits) +
                           ", " + std::to_string(stopbits) + ", " +
                           std::to_string(parity) + ")";
  // Valid arguments may still be refused by the port itself: some ptys reject
  // a few 6- and 7-bit formats with EINVAL. That is a failed apply, reported
  // once through perror.
  const bool refused_by_port = expected.empty() && result == 0 &&
                               message.rfind("tcsetattr fd: ", 0) == 0 &&
                               message.find('\n') == message.size() - 1;
  if (!refused_by_port &&
      (result != (expected.empty() ? 1 : 0) || message != expected)) {
    fail(call + " gave " + std::to_string(result) + " and wrote \"" +
         kelmor::fuzz::escaped(message) + "\"");
  }
  if (result == 1 ? !raw_with_stop_bits(after, stopbits)
                  : !same(before, after)) {
    fail(call + " left the port in the wrong state");
  }
  return 0;
}
