#include "DEV_Config.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wiringPi.h>
#include <wiringSerial.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Service.h"

int TXDEN_1 = DEV_NO_PIN;
int TXDEN_2 = DEV_NO_PIN;
const char *UART_Device;
int UART_fd = UART_NO_PORT;

namespace {

constexpr int BOARD_RASPBIAN = 'R';
constexpr int BOARD_RASPBERRY_PI = 'P';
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
// Set once the open port has refused TIOCSERGETLSR (a pty, some USB
// adapters): it never answers, and every turn-round is spared the call.
bool UART_Tx_Unknown;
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
// The first word as echoed, for the report on an unknown board; -1 while
// /etc/issue could not be opened.
char Issue_Word[ISSUE_WORD_SIZE];
int Issue_Word_Len = -1;

// The board's name in the device tree (/proc/device-tree/model links here),
// NUL-terminated: "Raspberry Pi 4 Model B Rev 1.4", "Raspberry Pi Zero W Rev
// 1.1", ... The buffer holds every Pi's name; a longer one is cut.
constexpr char MODEL_PATH[] = "/sys/firmware/devicetree/base/model";
constexpr char PI_MODEL_PREFIX[] = "Raspberry Pi";
constexpr int MODEL_SIZE = 64;
// -1 while there is no model to read.
char Board_Model[MODEL_SIZE];
int Board_Model_Len = -1;
// A byte shown as \xNN takes four characters.
constexpr int SHOWN_SIZE = 4 * MODEL_SIZE + 32;

// Only the system wiringPi has it; the stand-in (and a library without it)
// gives its own reason on a failed setup.
extern "C" void wiringPiVersion(int *major, int *minor) __attribute__((weak));

// With WIRINGPI_CODES set the system wiringPi returns a failed setup without
// a word: standard error says which call failed and where to see why.
void DEV_Setup_Report(const char *failed) {
  if (wiringPiVersion != nullptr) {
    fprintf(stderr, "%s: %s() failed; WIRINGPI_DEBUG=1 shows why\n",
            program_invocation_short_name, failed);
  }
}

// Prints why the port did not open; errno must still be the open's.
void DEV_UART_Report(int fd) {
  if (fd >= 0) {
    puts("set uart success  !!! \r");
    return;
  }
  const int reason = errno;
  puts("set uart failed\t!!! \r");
  // EBUSY: another process holds the port's lock, or its exclusive mode
  // refused the open.
  if (reason == EBUSY) {
    printf("%s: in use by another program\r\n", UART_Device);
  } else {
    printf("%s: %s\r\n", UART_Device, strerror(reason));
  }
}

// Takes the open port for this process alone: a second master on the bus
// would corrupt every frame of the first. The lock is the convention that
// other serial programs keep (pyserial's exclusive mode); the exclusive mode
// also refuses later opens by anyone without CAP_SYS_ADMIN, also those that
// do not ask for the lock. False when another process holds the lock; a
// port that takes no lock at all is used as it is.
bool UART_Take(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return false;
  }
  ioctl(fd, TIOCEXCL);
  return true;
}

// The exclusive mode lasts as long as the terminal does, past this
// descriptor when anything else holds the terminal open (a pty's other side
// does): it is cleared first, or the reopen and every later start without
// CAP_SYS_ADMIN would be refused. Plain system calls: the stop handler's
// DEV_ModuleExit uses it.
void UART_Close(int fd) {
  ioctl(fd, TIOCNXCL);
  serialClose(fd);
}

void UART_Mark_Rx(void) { clock_gettime(CLOCK_MONOTONIC, &UART_Last_Rx); }

// The serial device is gone (driver unbound, adapter unplugged, the far end
// of a pty closed) and no later exchange can work: the stop path's service,
// pin and port steps, then status 1, so that a service manager opens it
// afresh.
[[noreturn]] void UART_Lost(const char *reason) {
  // The stop handler must not run the same steps a second time.
  sigset_t stops;
  DEV_Stop_Signal_Set(&stops);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  printf("%s: serial device lost: %s\r\n", UART_Device, reason);
  SERVICE_stopping();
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

// The system wiringPi keeps the flow control it finds. On a binary bus
// XON/XOFF would take bytes 0x11 and 0x13 of a frame for itself, and RTS/CTS
// would hold every send on a line that has no CTS.
void UART_No_Flow_Control(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    return;
  }
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tcsetattr(fd, TCSANOW, &tio);
}

// Opens UART_Device at the rate, takes it, and says how that went.
int UART_Open(uint32_t Baudrate) {
  int fd = serialOpen(UART_Device, static_cast<int>(Baudrate));
  if (fd >= 0 && !UART_Take(fd)) {
    serialClose(fd);
    errno = EBUSY;
    fd = UART_NO_PORT;
  }
  if (fd >= 0) {
    UART_No_Flow_Control(fd);
  }
  DEV_UART_Report(fd);
  return fd;
}

// Low is transmit: each level is set before the pin becomes an output, so
// that neither bus is driven for even a moment. Nothing to set up before
// board detection has chosen the pins.
void DEV_Pins_Listen(void) {
  if (TXDEN_1 == DEV_NO_PIN) {
    return;
  }
  DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 1);
  DEV_GPIO_Mode(static_cast<uint16_t>(TXDEN_1), MODE_OUTPUT);
  TXDEN_Ready = 1;
  DEV_Digital_Write(static_cast<uint16_t>(TXDEN_2), 1);
  DEV_GPIO_Mode(static_cast<uint16_t>(TXDEN_2), MODE_OUTPUT);
}

// Writes label, then the bytes in quotes with anything but printable ASCII
// as \xNN, so that a report stays on one line.
void DEV_Shown(const char *bytes, int len, const char *label,
               char out[SHOWN_SIZE]) {
  int at = snprintf(out, SHOWN_SIZE, "%s", label);
  for (int i = 0; i < len && at < SHOWN_SIZE - 5; i++) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out[at++] = static_cast<char>(c);
    } else {
      at += snprintf(out + at, static_cast<size_t>(SHOWN_SIZE - at), "\\x%02X",
                     c);
    }
  }
  snprintf(out + at, static_cast<size_t>(SHOWN_SIZE - at), "\"");
}

}  // namespace

// Not in the header: only GPIO_Config (and tests) use it.
// Reads the first word of /etc/issue byte by byte, echoing it, and tells a
// Raspbian system by the word's first six characters.
int DEV_Equipment_Testing(void) {
  const int fd = open("/etc/issue", O_RDONLY | O_CLOEXEC);
  printf("Current environment: ");
  Issue_Word_Len = -1;
  if (fd < 0) {
    return BOARD_UNKNOWN;
  }
  Issue_Word_Len = 0;
  int board = BOARD_UNKNOWN;
  // A word that leaves no room for its blank, or a file that ends first, is
  // not a board we know.
  for (int i = 0; i < ISSUE_WORD_SIZE; i++) {
    if (read(fd, &Issue_Word[i], 1) != 1) {
      break;
    }
    if (Issue_Word[i] == ' ') {
      puts("\r");
      if (i < ISSUE_SHORTEST_WORD) {
        puts("Unrecognizable\r");
      } else if (memcmp(Issue_Word, "Raspbian", ISSUE_COMPARED) == 0) {
        board = BOARD_RASPBIAN;
      }
      break;
    }
    putchar(static_cast<unsigned char>(Issue_Word[i]));
    Issue_Word_Len = i + 1;
  }
  close(fd);
  return board;
}

// Not in the header: only GPIO_Config (and tests) use it.
// Reads the device tree's model and tells a Raspberry Pi by its beginning,
// whatever distribution runs on it.
int DEV_Model_Testing(void) {
  Board_Model_Len = -1;
  const int fd = open(MODEL_PATH, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return BOARD_UNKNOWN;
  }
  int got = 0;
  while (got < MODEL_SIZE - 1) {
    const ssize_t n =
        read(fd, Board_Model + got, static_cast<size_t>(MODEL_SIZE - 1 - got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<int>(n);
  }
  close(fd);
  // The kernel ends the name with a NUL; a cut or a broken one gets its own.
  Board_Model[got] = '\0';
  Board_Model_Len = static_cast<int>(strlen(Board_Model));
  return strncmp(Board_Model, PI_MODEL_PREFIX, sizeof PI_MODEL_PREFIX - 1) == 0
             ? BOARD_RASPBERRY_PI
             : BOARD_UNKNOWN;
}

// Not in the header: only GPIO_Config (and tests) use it.
// Says on stderr, in one line, what the detection read and what it expected.
void DEV_Board_Report(void) {
  char word[SHOWN_SIZE];
  char model[SHOWN_SIZE];
  if (Issue_Word_Len < 0) {
    snprintf(word, sizeof word, "no /etc/issue");
  } else {
    DEV_Shown(Issue_Word, Issue_Word_Len, "/etc/issue begins \"", word);
  }
  if (Board_Model_Len < 0) {
    snprintf(model, sizeof model, "no device-tree model");
  } else {
    DEV_Shown(Board_Model, Board_Model_Len, "device-tree model \"", model);
  }
  fprintf(stderr,
          "%s: unknown board: %s, %s; expected \"Raspbian\" or a model "
          "beginning \"%s\"; waiting for Ctrl-C\n",
          program_invocation_short_name, word, model, PI_MODEL_PREFIX);
}

void DEV_Stop_Signal_Set(sigset_t *set) {
  sigemptyset(set);
  for (const int signo : DEV_STOP_SIGNALS) {
    sigaddset(set, signo);
  }
}

int DEV_ModuleInit(void) {
  // Without it the system wiringPi ends the process itself when its setup
  // fails, before the failure can be reported here.
  setenv("WIRINGPI_CODES", "1", 0);
  // wiringPi 3.x's wiringPiSetupGpio drops the result of the setup it runs
  // and returns 0: the setup is asked first. Run again, it returns at once,
  // and wiringPiSetupGpio then only switches to BCM numbers.
  const char *failed = nullptr;
  if (wiringPiSetup() < 0) {
    failed = "wiringPiSetup";
  } else if (wiringPiSetupGpio() < 0) {
    failed = "wiringPiSetupGpio";
  }
  if (failed != nullptr) {
    puts("set wiringPi lib failed\t!!! \r");
    DEV_Setup_Report(failed);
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
  UART_Close(UART_fd);
}

void GPIO_Config(void) {
  // The device tree is asked only when /etc/issue does not tell Raspbian, so
  // that the console stays as it always was.
  if (DEV_Equipment_Testing() != BOARD_RASPBIAN &&
      DEV_Model_Testing() != BOARD_RASPBERRY_PI) {
    puts("Device read failed or unrecognized!!!\r");
    DEV_Board_Report();
    SERVICE_halted();
    // Nothing to drive on an unknown board: wait for the interrupt signal.
    for (;;) {
      pause();
    }
  }
  // Chosen, not driven yet: another poller may hold the port and be sending
  // (DEV_UART_Init sets them up).
  TXDEN_1 = 27;
  TXDEN_2 = 22;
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

uint64_t DEV_Time_us(void) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * US_PER_S +
         static_cast<uint64_t>(now.tv_nsec / NS_PER_US);
}

// The pins only once the reopen holds the port too: another start may take
// it between the close and the reopen, and would then be the poller.
int DEV_UART_Init(const char *Device) {
  UART_Device = Device;
  UART_fd = UART_Open(UART_BAUD);
  if (UART_fd < 0) {
    UART_fd = UART_NO_PORT;
    return 1;
  }
  if (UART_Set_Baudrate(UART_BAUD) != 0) {
    return 1;
  }
  DEV_Pins_Listen();
  return 0;
}

int UART_Set_Baudrate(uint32_t Baudrate) {
  UART_Close(UART_fd);
  UART_fd = UART_Open(Baudrate);
  if (UART_fd < 0) {
    UART_fd = UART_NO_PORT;
    UART_Baud = 0;
    return 1;
  }
  UART_Baud = Baudrate;
  UART_Tx_Unknown = false;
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

// The serial core answers from the UART's own status, and counts bytes still
// in the kernel's buffer as not sent; ptys and some USB adapters do not
// answer at all.
int UART_Tx_Empty(void) {
  int lsr = 0;
  if (UART_Tx_Unknown) {
    return -1;
  }
  if (ioctl(UART_fd, TIOCSERGETLSR, &lsr) != 0) {
    // ENOTTY: the driver has no such call; other failures may pass.
    UART_Tx_Unknown = errno == ENOTTY;
    return -1;
  }
  return (lsr & TIOCSER_TEMT) != 0 ? 1 : 0;
}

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

int UART_Data_Avail(void) { return serialDataAvail(UART_fd); }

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
