// Serial-port driver that works directly on the Linux terminal interface:
// opens one device node, sets its speed and frame format in raw mode, and
// moves bytes. It serves one port at a time.
#ifndef KELMOR_DEV_HARDWARE_UART_H
#define KELMOR_DEV_HARDWARE_UART_H

#include <termios.h>

#include <cstdint>

struct HARDWARE_UART {
  int32_t fd;  // the open port, set by DEV_HARDWARE_UART_begin
};

extern HARDWARE_UART hardware_UART;
// The attributes shared by setBaudrate (applies it as it stands) and Set
// (reloads it from the port first). Starts all zero.
extern struct termios UART_Set;

// Opens the device at 9600 baud, 8N1, raw; exits with status 1 if it cannot.
void DEV_HARDWARE_UART_begin(const char *UART_device);
void DEV_HARDWARE_UART_end(void);
// Takes the rate in baud or its termios speed code; unknown values give 9600.
void DEV_HARDWARE_UART_setBaudrate(uint32_t Baudrate);
// Data bits 5-8, stop bits 1 or 2, parity 'N', 'O', 'E' or 'S' in either
// case. Returns 1 when applied, 0 when refused or failed.
int DEV_HARDWARE_UART_Set(int32_t databits, int32_t stopbits, int32_t parity);

// Short transfers are not reported: the writes and read return 0 always.
int DEV_HARDWARE_UART_writeByte(uint8_t buf);
int DEV_HARDWARE_UART_write(const uint8_t *buf, uint32_t len);
// The byte read, or 0 when the read failed.
uint8_t DEV_HARDWARE_UART_readByte(void);
// Fills at most len bytes: whatever has arrived once one byte is there.
int DEV_HARDWARE_UART_read(uint8_t *buf, uint32_t len);

#endif
