#include "DEV_Config.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wiringPi.h>
#include <wiringSerial.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int TXDEN_1;
int TXDEN_2;
const char *UART_Device;
int UART_fd = UART_NO_PORT;

namespace {

constexpr int BOARD_RASPBIAN = 'R';
constexpr int BOARD_UNKNOWN = -1;
constexpr int MODE_INPUT = 0;
constexpr int MODE_OUTPUT = 1;
constexpr int PULL_UP = 2;
constexpr uint32_t UART_BAUD = 9600;
// 8N1: a start bit, eight data bits and a stop bit.
constexpr uint64_t BITS_PER_BYTE = 10;
constexpr uint64_t US_PER_S = 1000000;
constexpr long NS_PER_US = 1000;
constexpr long NS_PER_S = 1000000000;

// The rate the open port was set to; 0 while none is open.
uint32_t UART_Baud;
// When the line last brought a byte, or the port opened: the start of the
// silence that UART_Wait_Silence_us measures.
timespec UART_Last_Rx;
// Set once TXDEN_1 is an output: before that, the stop path must not drive
// whatever pin the unset number names.
volatile sig_atomic_t TXDEN_Ready;

// Holds the first word of /etc/issue and the blank that ends it.
constexpr int ISSUE_WORD_SIZE = 20;
constexpr int ISSUE_SHORTEST_WORD = 5;
constexpr int ISSUE_COMPARED = 6;

// Prints why the port did not open; errno must still be serialOpen's.
void DEV_UART_Report(int fd) {
  if (fd >= 0) {
    puts("set uart success  !!! \r");
    return;
  }
  const char *reason = strerror(errno);
  puts("set uart failed\t!!! \r");
  printf("%s: %s\r\n", UART_Device, reason);
}

void UART_Mark_Rx(void) { clock_gettime(CLOCK_MONOTONIC, &UART_Last_Rx); }

// The serial device is gone (driver unbound, adapter unplugged, the far end
// of a pty closed) and no later exchange can work: the stop path's pin and
// port steps, then status 1, so that a service manager opens it afresh.
[[noreturn]] void UART_Lost(const char *reason) {
  // The stop handler must not run the same steps a second time.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  printf("%s: serial device lost: %s\r\n", UART_Device, reason);
  DEV_ModuleExit();
  exit(1);
}

// Only a device that is gone reports a hang-up, an error or a closed
// descriptor; a port that merely stayed silent reports none of them.
bool UART_Hung_Up(void) {
  pollfd port{UART_fd, POLLIN, 0};
  return poll(&port, 1, 0) == 1 &&
         (port.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Waits until the port takes bytes again, or reports why it never will.
void UART_Wait_Writable(void) {
  pollfd port{UART_fd, POLLOUT, 0};
  while (poll(&port, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Not in the header: only GPIO_Config (and tests) use it.
// Reads the first word of /etc/issue byte by byte, echoing it, and tells a
// Raspbian system by the word's first six characters.
int DEV_Equipment_Testing(void) {
  const int fd = open("/etc/issue", O_RDONLY | O_CLOEXEC);
  printf("Current environment: ");
  if (fd < 0) {
    return BOARD_UNKNOWN;
  }
  char word[ISSUE_WORD_SIZE];
  int board = BOARD_UNKNOWN;
  // A word that leaves no room for its blank, or a file that ends first, is
  // not a board we know.
  for (int i = 0; i < ISSUE_WORD_SIZE; i++) {
    if (read(fd, &word[i], 1) != 1) {
      break;
    }
    if (word[i] == ' ') {
      puts("\r");
      if (i < ISSUE_SHORTEST_WORD) {
        puts("Unrecognizable\r");
      } else if (memcmp(word, "Raspbian", ISSUE_COMPARED) == 0) {
        board = BOARD_RASPBIAN;
      }
      break;
    }
    putchar(static_cast<unsigned char>(word[i]));
  }
  close(fd);
  return board;
}

int DEV_ModuleInit(void) {
  // Without it the system wiringPi ends the process itself when its setup
  // fails, before the failure can be reported here.
  setenv("WIRINGPI_CODES", "1", 0);
  if (wiringPiSetupGpio() < 0) {
    puts("set wiringPi lib failed\t!!! \r");
    return 1;
  }
  puts("set wiringPi lib success  !!! \r");
  GPIO_Config();
  return 0;
}

// Called from the signal handler: async-signal-safe calls only.
void DEV_ModuleExit(void) {
  // Leave the bus listening, also when the stop came in the middle of a send.
  if (TXDEN_Ready != 0) {
    DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 1);
  }
  if (UART_fd == UART_NO_PORT) {
    return;
  }
  serialFlush(UART_fd);
  serialClose(UART_fd);
}

void GPIO_Config(void) {
  if (DEV_Equipment_Testing() != BOARD_RASPBIAN) {
    puts("Device read failed or unrecognized!!!\r");
    // Nothing to drive on an unknown board: wait for the interrupt signal.
    for (;;) {
      pause();
    }
  }
  TXDEN_1 = 27;
  TXDEN_2 = 22;
  // A new output drives low, which is transmit: both buses go back to
  // listening at once.
  DEV_GPIO_Mode(static_cast<uint16_t>(TXDEN_1), MODE_OUTPUT);
  DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 1);
  TXDEN_Ready = 1;
  DEV_GPIO_Mode(static_cast<uint16_t>(TXDEN_2), MODE_OUTPUT);
  DEV_Digital_Write(static_cast<uint16_t>(TXDEN_2), 1);
}

void DEV_GPIO_Mode(uint16_t Pin, uint16_t Mode) {
  if (Mode == MODE_INPUT) {
    pinMode(Pin, MODE_INPUT);
    pullUpDnControl(Pin, PULL_UP);
  } else {
    pinMode(Pin, MODE_OUTPUT);
  }
}

void DEV_Digital_Write(uint16_t Pin, uint8_t Value) {
  digitalWrite(Pin, Value);
}

uint8_t DEV_Digital_Read(uint16_t Pin) {
  return static_cast<uint8_t>(digitalRead(Pin));
}

void DEV_Delay_ms(uint32_t xms) { delay(xms); }

void DEV_Delay_us(uint32_t xus) { delayMicroseconds(xus); }

int DEV_UART_Init(const char *Device) {
  UART_Device = Device;
  UART_fd = serialOpen(UART_Device, static_cast<int>(UART_BAUD));
  DEV_UART_Report(UART_fd);
  if (UART_fd < 0) {
    UART_fd = UART_NO_PORT;
    return 1;
  }
  return UART_Set_Baudrate(UART_BAUD);
}

int UART_Set_Baudrate(uint32_t Baudrate) {
  serialClose(UART_fd);
  UART_fd = serialOpen(UART_Device, static_cast<int>(Baudrate));
  DEV_UART_Report(UART_fd);
  if (UART_fd < 0) {
    UART_fd = UART_NO_PORT;
    UART_Baud = 0;
    return 1;
  }
  UART_Baud = Baudrate;
  UART_Mark_Rx();
  return 0;
}

uint32_t UART_Wire_Time_us(uint32_t Len) {
  if (UART_Baud == 0) {
    return 0;
  }
  // Rounded up: the line must not be turned round a fraction too early.
  const uint64_t bit_us = Len * BITS_PER_BYTE * US_PER_S;
  return static_cast<uint32_t>((bit_us + UART_Baud - 1) / UART_Baud);
}

void UART_Write_Byte(uint8_t data) { serialPutchar(UART_fd, data); }

// One write of the whole frame: bytes written one call at a time can leave
// gaps on the wire long enough for a receiver to drop the frame.
void UART_Write_nByte(const uint8_t *pData, uint32_t Len) {
  uint32_t sent = 0;
  while (sent < Len) {
    const ssize_t n = write(UART_fd, pData + sent, Len - sent);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
    } else if (n == 0 || errno == EAGAIN) {
      UART_Wait_Writable();
    } else if (errno != EINTR) {
      UART_Lost(strerror(errno));
    }
  }
}

// The library gives -1 for a time-out and for a read that failed or found
// the end of the file alike; only the read's errno and the port's state tell
// them apart.
int UART_Read_Byte(void) {
  errno = 0;
  const int b = serialGetchar(UART_fd);
  // A time-out is silence: it leaves the mark where the last byte set it.
  if (b >= 0) {
    UART_Mark_Rx();
    return b;
  }
  const int reason = errno;
  if (reason != 0 && reason != EINTR && reason != EAGAIN) {
    UART_Lost(strerror(reason));
  }
  if (UART_Hung_Up()) {
    UART_Lost("hung up");
  }
  return b;
}

// An absolute deadline: the wait neither restarts its count after an
// interrupted sleep nor adds to the time already spent since the byte.
void UART_Wait_Silence_us(uint32_t xus) {
  timespec until = UART_Last_Rx;
  until.tv_sec += static_cast<time_t>(xus / US_PER_S);
  until.tv_nsec += static_cast<long>(xus % US_PER_S) * NS_PER_US;
  if (until.tv_nsec >= NS_PER_S) {
    until.tv_sec += 1;
    until.tv_nsec -= NS_PER_S;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
         EINTR) {
  }
}

void UART_Flush(void) { serialFlush(UART_fd); }

// SPI and I2C are not wired on this board; the entry points keep the layer's
// interface complete.
void DEV_SPI_Init(void) {}
void DEV_SPI_WriteByte(uint8_t /*Value*/) {}
void DEV_SPI_Write_nByte(const uint8_t * /*pData*/, uint32_t /*Len*/) {}
void DEV_I2C_Init(uint8_t /*Add*/) {}
void I2C_Write_Byte(uint8_t /*Cmd*/, uint8_t /*value*/) {}
int I2C_Read_Byte(uint8_t /*Cmd*/) { return 0; }
int I2C_Read_Word(uint8_t /*Cmd*/) { return 0; }
