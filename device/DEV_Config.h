// Device configuration layer: start-up and shut-down of the board, the RS-485
// direction pins, and thin wrappers for pins, delays and serial bytes over the
// GPIO/serial library.
#ifndef KELMOR_DEV_CONFIG_H
#define KELMOR_DEV_CONFIG_H

#include <csignal>
#include <cstdint>

// BCM numbers of the RS-485 direction pins, chosen by board detection and
// DEV_NO_PIN until then; DEV_UART_Init sets them up.
extern int TXDEN_1;
extern int TXDEN_2;
// The caller's serial path; it must live as long as the program.
extern const char *UART_Device;
// Descriptor of the open serial port, UART_NO_PORT while none is open.
extern int UART_fd;

constexpr int UART_NO_PORT = -1;
constexpr int DEV_NO_PIN = -1;

// The signals that end the program through its stop path: Ctrl-C, kill's and
// service managers' SIGTERM, the hang-up of a closed terminal, and the
// closed pipe of a reader that went away (`kelmor-poll | head`).
constexpr int DEV_STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Makes set hold exactly those signals.
void DEV_Stop_Signal_Set(sigset_t *set);

int DEV_ModuleInit(void);
void DEV_ModuleExit(void);
void GPIO_Config(void);

void DEV_GPIO_Mode(uint16_t Pin, uint16_t Mode);
void DEV_Digital_Write(uint16_t Pin, uint8_t Value);
uint8_t DEV_Digital_Read(uint16_t Pin);
void DEV_Delay_ms(uint32_t xms);
void DEV_Delay_us(uint32_t xus);
// Microseconds of the monotonic clock: the probe layer's measure of waits.
uint64_t DEV_Time_us(void);

// Both return 0 when the port is open and taken for this process alone
// (locked, in exclusive mode), 1 when it could not be opened or another
// process holds it. Only once DEV_UART_Init holds the port does it set up
// the direction pins that board detection chose (listening outputs): a
// start that does not get the port drives no pin of the poller that has it.
int DEV_UART_Init(const char *Device);
int UART_Set_Baudrate(uint32_t Baudrate);
void UART_Write_Byte(uint8_t data);
// Sends the bytes with one write, however the kernel splits it up.
// UART_Write_nByte and UART_Read_Byte end the program (the device and the
// reason on the console, the stop's pin and port steps, status 1) when the
// serial device is gone: a failed write, a failed read, a hang-up.
void UART_Write_nByte(const uint8_t *pData, uint32_t Len);
// 1 when the UART's transmitter is empty, every byte written has left the
// wire; 0 while it still sends; -1 when the port cannot tell.
int UART_Tx_Empty(void);
// How long Len bytes take on the wire at the open port's rate (8N1); 0 while
// no port is open.
uint32_t UART_Wire_Time_us(uint32_t Len);
// The next byte, or -1 when the read timed out.
int UART_Read_Byte(void);
// How many received bytes wait to be read, -1 when the port cannot tell.
int UART_Data_Avail(void);
// Sleeps until the line has carried no byte for xus, counted from the last
// byte UART_Read_Byte returned, or from the port's opening when none came
// since; returns at once when that is already past. Time spent since that
// byte counts toward the silence.
void UART_Wait_Silence_us(uint32_t xus);
// Discards whatever the port holds in either direction.
void UART_Flush(void);

void DEV_SPI_Init(void);
void DEV_SPI_WriteByte(uint8_t Value);
void DEV_SPI_Write_nByte(const uint8_t *pData, uint32_t Len);
void DEV_I2C_Init(uint8_t Add);
void I2C_Write_Byte(uint8_t Cmd, uint8_t value);
int I2C_Read_Byte(uint8_t Cmd);
int I2C_Read_Word(uint8_t Cmd);

#endif
