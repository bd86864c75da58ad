#include "dev_hardware_UART.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

HARDWARE_UART hardware_UART;
struct termios UART_Set;

namespace {

struct UART_Speed {
  uint32_t rate;
  speed_t speed;
};

// A caller may name a speed by its rate or by its termios code (B50 is 1).
constexpr UART_Speed UART_SPEEDS[] = {
    {50, B50},         {75, B75},         {110, B110},     {134, B134},
    {150, B150},       {200, B200},       {300, B300},     {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},   {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400}, {57600, B57600},
    {115200, B115200}, {230400, B230400},
};

constexpr cc_t UART_READ_TIMEOUT = 150;  // tenths of a second
constexpr cc_t UART_READ_MIN = 1;

speed_t UART_Lookup_Speed(uint32_t Baudrate) {
  const UART_Speed *row =
      std::find_if(std::begin(UART_SPEEDS), std::end(UART_SPEEDS),
                   [Baudrate](const UART_Speed &speed) {
                     return Baudrate == speed.rate || Baudrate == speed.speed;
                   });
  return row == std::end(UART_SPEEDS) ? B9600 : row->speed;
}

// Each returns false, leaving the flags it would change as they were, when
// the value is not one it knows.
bool UART_Set_Data_Size(int32_t databits) {
  tcflag_t size = 0;
  switch (databits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return false;
  }
  UART_Set.c_cflag = (UART_Set.c_cflag & ~CSIZE) | size;
  return true;
}

bool UART_Set_Parity(int32_t parity) {
  switch (parity) {
    case 'n':
    case 'N':
      UART_Set.c_cflag &= ~PARENB;
      UART_Set.c_iflag &= ~INPCK;
      return true;
    case 'o':
    case 'O':
      UART_Set.c_cflag |= PARENB | PARODD;
      UART_Set.c_iflag |= INPCK;
      return true;
    case 'e':
    case 'E':
      UART_Set.c_cflag = (UART_Set.c_cflag | PARENB) & ~PARODD;
      UART_Set.c_iflag |= INPCK;
      return true;
    case 's':
    case 'S':
      // Space parity as no parity bit; the stop-bit step decides CSTOPB.
      UART_Set.c_cflag &= ~(PARENB | CSTOPB);
      UART_Set.c_iflag |= INPCK;
      return true;
    default:
      return false;
  }
}

bool UART_Set_Stop_Bits(int32_t stopbits) {
  switch (stopbits) {
    case 1:
      UART_Set.c_cflag &= ~CSTOPB;
      return true;
    case 2:
      UART_Set.c_cflag |= CSTOPB;
      return true;
    default:
      return false;
  }
}

void UART_Set_Raw(void) {
  UART_Set.c_cflag |= CLOCAL | CREAD;
  UART_Set.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  UART_Set.c_oflag &= ~(OPOST | ONLCR | OCRNL);
  UART_Set.c_iflag &= ~(ICRNL | INLCR | IXON | IXOFF | IXANY);
}

int UART_Refuse(const char *reason) {
  fputs(reason, stderr);
  return 0;
}

}  // namespace

void DEV_HARDWARE_UART_begin(const char *UART_device) {
  hardware_UART.fd = open(UART_device, O_RDWR | O_NOCTTY);
  if (hardware_UART.fd < 0) {
    perror("Failed to open UART device.\n");
    exit(1);
  }
  DEV_HARDWARE_UART_setBaudrate(B9600);
  // A port that refuses the format stays open; perror has said why.
  DEV_HARDWARE_UART_Set(8, 1, 'N');
}

void DEV_HARDWARE_UART_end(void) {
  if (close(hardware_UART.fd) != 0) {
    perror("Failed to close UART device.\n");
  }
}

void DEV_HARDWARE_UART_setBaudrate(uint32_t Baudrate) {
  tcflush(hardware_UART.fd, TCIOFLUSH);
  const speed_t speed = UART_Lookup_Speed(Baudrate);
  cfsetispeed(&UART_Set, speed);
  cfsetospeed(&UART_Set, speed);
  // Applies the record as it stands, with whatever a failed Set left in it.
  if (tcsetattr(hardware_UART.fd, TCSANOW, &UART_Set) != 0) {
    perror("tcsetattr fd");
  }
}

int DEV_HARDWARE_UART_Set(int32_t databits, int32_t stopbits, int32_t parity) {
  if (tcgetattr(hardware_UART.fd, &UART_Set) != 0) {
    perror("tcgetattr fd");
    return 0;
  }
  UART_Set.c_cflag |= CLOCAL | CREAD;
  if (!UART_Set_Data_Size(databits)) {
    return UART_Refuse("Unsupported data size.\n");
  }
  if (!UART_Set_Parity(parity)) {
    return UART_Refuse("Unsupported parity.\n");
  }
  if (!UART_Set_Stop_Bits(stopbits)) {
    return UART_Refuse("Unsupported stopbits.\n");
  }
  UART_Set_Raw();
  tcflush(hardware_UART.fd, TCIFLUSH);
  // VMIN 1: a read waits for its first byte without limit, so VTIME has no
  // effect while VMIN stays 1.
  UART_Set.c_cc[VTIME] = UART_READ_TIMEOUT;
  UART_Set.c_cc[VMIN] = UART_READ_MIN;
  if (tcsetattr(hardware_UART.fd, TCSANOW, &UART_Set) != 0) {
    perror("tcsetattr fd");
    return 0;
  }
  return 1;
}

int DEV_HARDWARE_UART_writeByte(uint8_t buf) {
  return DEV_HARDWARE_UART_write(&buf, 1);
}

int DEV_HARDWARE_UART_write(const uint8_t *buf, uint32_t len) {
  [[maybe_unused]] const ssize_t written = write(hardware_UART.fd, buf, len);
  return 0;
}

uint8_t DEV_HARDWARE_UART_readByte(void) {
  uint8_t buf = 0;
  DEV_HARDWARE_UART_read(&buf, 1);
  return buf;
}

int DEV_HARDWARE_UART_read(uint8_t *buf, uint32_t len) {
  [[maybe_unused]] const ssize_t got = read(hardware_UART.fd, buf, len);
  return 0;
}
