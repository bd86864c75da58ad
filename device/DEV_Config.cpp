#include "DEV_Config.h"

#include <fcntl.h>
#include <unistd.h>
#include <wiringPi.h>
#include <wiringSerial.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
  if (wiringPiSetupGpio() < 0) {
    puts("set wiringPi lib failed\t!!! \r");
    return 1;
  }
  puts("set wiringPi lib success  !!! \r");
  GPIO_Config();
  return 0;
}

void DEV_ModuleExit(void) {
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
  DEV_GPIO_Mode(static_cast<uint16_t>(TXDEN_1), MODE_OUTPUT);
  DEV_GPIO_Mode(static_cast<uint16_t>(TXDEN_2), MODE_OUTPUT);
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
    return 1;
  }
  return 0;
}

void UART_Write_Byte(uint8_t data) { serialPutchar(UART_fd, data); }

void UART_Write_nByte(const uint8_t *pData, uint32_t Len) {
  for (uint32_t i = 0; i < Len; i++) {
    serialPutchar(UART_fd, pData[i]);
  }
}

int UART_Read_Byte(void) { return serialGetchar(UART_fd); }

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
