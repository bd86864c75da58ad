#include "KELMOR.h"

#include <algorithm>
#include <cstdio>

#include "Crc.h"
#include "DEV_Config.h"

namespace {

constexpr uint8_t FUNC_READ_HOLDING = 0x03;
constexpr uint8_t FUNC_WRITE_SINGLE = 0x06;
constexpr uint16_t REG_TEMPERATURE = 0x0000;
constexpr uint16_t REG_ADDRESS = 0x000F;
constexpr uint32_t REQUEST_LEN = 8;
constexpr uint16_t READ_ANSWER_LEN = 7;
constexpr uint16_t WRITE_ANSWER_LEN = 8;
// Modbus RTU frames are separated by 3.5 characters of silence: 3.6 ms at
// 9600 baud.
constexpr uint32_t FRAME_GAP_US = 4000;
// The transceiver sends for as long as TXDEN_1 is low: it must stay low until
// the request has left the wire, plus one character of margin, and never less
// than 5 ms. write() returns once the bytes are queued, not sent.
constexpr uint32_t TURNAROUND_MIN_US = 5000;
constexpr uint32_t TURNAROUND_MARGIN_BYTES = 1;
constexpr uint32_t RETRY_PAUSE_MS = 1000;

void KELMOR_build(uint8_t *request, uint8_t unit, uint8_t function,
                  uint16_t reg, uint16_t value) {
  request[0] = unit;
  request[1] = function;
  request[2] = static_cast<uint8_t>(reg >> 8);
  request[3] = static_cast<uint8_t>(reg & 0xFF);
  request[4] = static_cast<uint8_t>(value >> 8);
  request[5] = static_cast<uint8_t>(value & 0xFF);
  const uint16_t crc = CRC16(request, 6);
  request[6] = static_cast<uint8_t>(crc >> 8);
  request[7] = static_cast<uint8_t>(crc & 0xFF);
}

uint32_t KELMOR_turnaround_us(void) {
  return std::max(TURNAROUND_MIN_US,
                  UART_Wire_Time_us(REQUEST_LEN + TURNAROUND_MARGIN_BYTES));
}

// One half-duplex exchange; true when the answer's CRC is valid. Only the CRC
// decides: address, function and byte count of the answer are not examined.
bool KELMOR_exchange(const uint8_t *request, uint8_t *answer, uint16_t len) {
  // Late bytes of an earlier answer would shift this one out of step: let
  // the line be silent for a frame gap since its last byte, then discard
  // what came. The console line printed since counts toward the gap.
  UART_Wait_Silence_us(FRAME_GAP_US);
  UART_Flush();
  DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 0);
  UART_Write_nByte(request, REQUEST_LEN);
  DEV_Delay_us(KELMOR_turnaround_us());
  DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 1);
  // A read time-out (-1) lands as 0xFF and fails the CRC.
  for (uint16_t i = 0; i < len; i++) {
    answer[i] = static_cast<uint8_t>(UART_Read_Byte());
  }
  const uint16_t crc = CRC16(answer, static_cast<uint16_t>(len - 2));
  return crc == (answer[len - 2] << 8 | answer[len - 1]);
}

}  // namespace

uint8_t KELMOR_get_addr(void) {
  uint8_t request[REQUEST_LEN];
  uint8_t answer[READ_ANSWER_LEN];
  KELMOR_build(request, KELMOR_ANY_ADDR, FUNC_READ_HOLDING, REG_ADDRESS, 1);
  while (!KELMOR_exchange(request, answer, READ_ANSWER_LEN)) {
    DEV_Delay_ms(RETRY_PAUSE_MS);
  }
  return answer[4];
}

float KELMOR_get_temp(uint8_t addr) {
  uint8_t request[REQUEST_LEN];
  uint8_t answer[READ_ANSWER_LEN];
  KELMOR_build(request, addr, FUNC_READ_HOLDING, REG_TEMPERATURE, 1);
  while (!KELMOR_exchange(request, answer, READ_ANSWER_LEN)) {
  }
  const auto raw = static_cast<float>(answer[3] << 8 | answer[4]);
  return static_cast<float>(static_cast<double>(raw) / 10.0 - 50.0);
}

uint8_t KELMOR_set_addr(uint8_t addr, uint8_t new_addr) {
  uint8_t request[REQUEST_LEN];
  uint8_t answer[WRITE_ANSWER_LEN];
  KELMOR_build(request, addr, FUNC_WRITE_SINGLE, REG_ADDRESS, new_addr);
  while (!KELMOR_exchange(request, answer, WRITE_ANSWER_LEN)) {
    puts("set addr error\r");
    DEV_Delay_ms(RETRY_PAUSE_MS);
  }
  return answer[5];
}
