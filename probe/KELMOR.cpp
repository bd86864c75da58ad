#include "KELMOR.h"

#include <algorithm>
#include <cstdio>

#include "Crc.h"
#include "DEV_Config.h"
#include "Service.h"

namespace {

constexpr uint8_t FUNC_READ_HOLDING = 0x03;
constexpr uint8_t FUNC_WRITE_SINGLE = 0x06;
constexpr uint16_t REG_TEMPERATURE = 0x0000;
constexpr uint16_t REG_ADDRESS = 0x000F;
constexpr uint32_t REQUEST_LEN = 8;
constexpr uint16_t READ_ANSWER_LEN = 7;
// A read of one register answers with its two bytes.
constexpr uint8_t READ_BYTE_COUNT = 2;
constexpr uint16_t WRITE_ANSWER_LEN = 8;
// Modbus RTU frames are separated by 3.5 characters of silence: 3.6 ms at
// 9600 baud.
constexpr uint32_t FRAME_GAP_US = 4000;
// The transceiver sends for as long as TXDEN_1 is low: it must stay low until
// the request has left the wire, and never less than 5 ms. write() returns
// once the bytes are in the kernel's buffer; a UART behind SPI or I2C gets
// them later, from its driver's thread: 0.05-1.4 ms on a Pi, up to 27 ms
// through sc16is7xx over I2C at 100 kHz on an emulated Pi 3.
// Its own report that the transmitter is empty is the truth, since the probe
// cannot answer a request it has not had whole: it is asked from one
// character before the request's wire time on, for at most three characters
// after it and that driver allowance. Such a driver (sc16is7xx) can report
// empty for a moment, between taking the bytes from its buffer and writing
// them into the chip's FIFO: an empty answer holds once the next question, a
// poll later, gets one too.
constexpr uint32_t TURNAROUND_MIN_US = 5000;
constexpr uint32_t TX_EMPTY_POLL_US = 150;
constexpr uint32_t TX_EMPTY_LATEST_MARGIN_BYTES = 3;
constexpr uint32_t TX_EMPTY_DRIVER_ALLOWANCE_US = 20000;
// Where the port cannot tell, the wire time and one character of margin.
constexpr uint32_t TIMED_MARGIN_BYTES = 1;
constexpr uint32_t RETRY_PAUSE_MS = 1000;
constexpr uint64_t SILENCE_REPORT_US = 60000000;
constexpr uint64_t US_PER_S = 1000000;
// The serial library's read time-out (wiringPi's and its stand-in's VTIME).
constexpr uint32_t READ_TIMEOUT_MS = 10000;
// A probe that answers later than the read time-out answers each resent
// request that late too, one read time-out and the retry pause apart: once
// the line has been silent for longer than that, no such answer is coming.
constexpr uint32_t LATE_QUIET_MS = READ_TIMEOUT_MS + RETRY_PAUSE_MS + 1000;
// How often the line is looked at meanwhile, the watchdog fed.
constexpr uint32_t LISTEN_STEP_MS = 1000;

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

void KELMOR_sleep_until(uint64_t at_us) {
  const uint64_t now = DEV_Time_us();
  if (now < at_us) {
    DEV_Delay_us(static_cast<uint32_t>(at_us - now));
  }
}

// Returns once the request written at written_us has left the wire. A port
// that cannot tell, found by asking right after the write, gets the timed
// release.
void KELMOR_wait_sent(uint64_t written_us) {
  const uint64_t earliest = written_us + TURNAROUND_MIN_US;
  if (UART_Tx_Empty() < 0) {
    KELMOR_sleep_until(std::max(
        earliest,
        written_us + UART_Wire_Time_us(REQUEST_LEN + TIMED_MARGIN_BYTES)));
    return;
  }
  KELMOR_sleep_until(written_us + UART_Wire_Time_us(REQUEST_LEN - 1));
  const uint64_t latest =
      written_us +
      UART_Wire_Time_us(REQUEST_LEN + TX_EMPTY_LATEST_MARGIN_BYTES) +
      TX_EMPTY_DRIVER_ALLOWANCE_US;
  // Asked at least once, also after a wake-up later than the bound.
  bool empty_before = false;
  for (;;) {
    const int empty = UART_Tx_Empty();
    if (empty < 0 || (empty == 1 && empty_before)) {
      break;
    }
    empty_before = empty == 1;
    const uint64_t now = DEV_Time_us();
    if (now >= latest) {
      break;
    }
    DEV_Delay_us(static_cast<uint32_t>(
        std::min<uint64_t>(TX_EMPTY_POLL_US, latest - now)));
  }
  KELMOR_sleep_until(earliest);
}

// Reads the answer; false at the first read time-out, after which the CRC
// can no longer match. Each byte that comes is progress, however slowly the
// probe sends them; a time-out ends the exchange, whose own WATCHDOG=1
// follows at once.
bool KELMOR_read_answer(uint8_t *answer, uint16_t len) {
  for (uint16_t i = 0; i < len; i++) {
    const int b = UART_Read_Byte();
    if (b < 0) {
      return false;
    }
    answer[i] = static_cast<uint8_t>(b);
    SERVICE_alive();
  }
  return true;
}

// Whether the request reads the address register.
bool KELMOR_asks_address(const uint8_t *request) {
  return request[1] == FUNC_READ_HOLDING && request[2] == (REG_ADDRESS >> 8) &&
         request[3] == (REG_ADDRESS & 0xFF);
}

// Whether a CRC-valid answer is this request's: the same function code, a
// read's byte count of one register, and, unless the request went to every
// unit, the unit asked. A late answer to an earlier request, of the same
// length and CRC-valid, must not pass for this one. The address register
// holds the address in its low byte: a value above 0xFF (a late temperature,
// 01 03 02 02 DF, would be address 223) is no answer to the address query.
bool KELMOR_answers(const uint8_t *request, const uint8_t *answer) {
  if (answer[1] != request[1]) {
    return false;
  }
  if (request[1] == FUNC_READ_HOLDING && answer[2] != READ_BYTE_COUNT) {
    return false;
  }
  if (KELMOR_asks_address(request) && answer[3] != 0) {
    return false;
  }
  return request[0] == KELMOR_ANY_ADDR || answer[0] == request[0];
}

// One half-duplex exchange and how it ended: valid only when the answer is
// whole, its CRC right and it answers the request.
SERVICE_Outcome KELMOR_exchange(const uint8_t *request, uint8_t *answer,
                                uint16_t len) {
  // Late bytes of an earlier answer would shift this one out of step: let
  // the line be silent for a frame gap since its last byte, then discard
  // what came. The console line printed since counts toward the gap.
  UART_Wait_Silence_us(FRAME_GAP_US);
  UART_Flush();
  DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 0);
  UART_Write_nByte(request, REQUEST_LEN);
  KELMOR_wait_sent(DEV_Time_us());
  DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 1);
  if (!KELMOR_read_answer(answer, len)) {
    return SERVICE_NO_ANSWER;
  }
  if (CRC16(answer, static_cast<uint16_t>(len - 2)) !=
      (answer[len - 2] << 8 | answer[len - 1])) {
    return SERVICE_BAD_CRC;
  }
  return KELMOR_answers(request, answer) ? SERVICE_VALID : SERVICE_MISMATCHED;
}

void KELMOR_pause(void) { DEV_Delay_ms(RETRY_PAUSE_MS); }

void KELMOR_report_set_error(void) {
  puts("set addr error\r");
  KELMOR_pause();
}

// Whether bytes came within ms; the watchdog is fed meanwhile.
bool KELMOR_heard_within(uint32_t ms) {
  for (uint32_t waited = 0; waited < ms; waited += LISTEN_STEP_MS) {
    DEV_Delay_ms(LISTEN_STEP_MS);
    SERVICE_alive();
    if (UART_Data_Avail() > 0) {
      return true;
    }
  }
  return false;
}

// Answers to the timed_out requests that got none in time may still be
// under way, and a later request of the same form would take one for its
// own: a late address answer from a probe at 255 (FF 03 02 00 FF) is a
// temperature read's answer to the letter. Listens and discards what comes,
// each answer let in whole first, until the line has been silent for longer
// than the requests were apart; at most one listen more than there were
// such requests, so that a bus that keeps talking cannot hold it for ever.
void KELMOR_drain_late(uint32_t timed_out) {
  UART_Wait_Silence_us(FRAME_GAP_US);
  UART_Flush();
  for (uint32_t listen = 0; listen <= timed_out; listen++) {
    if (!KELMOR_heard_within(LATE_QUIET_MS)) {
      return;
    }
    DEV_Delay_us(UART_Wire_Time_us(WRITE_ANSWER_LEN) + FRAME_GAP_US);
    UART_Flush();
  }
}

// Once a minute without a valid answer, standard error says what was asked,
// where, and for how long: a silent or miswired bus shows on the console.
// Whether it said so now.
bool KELMOR_tell_silence(const uint8_t *request,
                         SERVICE_Transaction transaction, uint64_t silent_us,
                         uint64_t *minutes_told) {
  if (silent_us / SILENCE_REPORT_US <= *minutes_told) {
    return false;
  }
  *minutes_told = silent_us / SILENCE_REPORT_US;
  fprintf(stderr, "kelmor-poll: %s at address %d: no valid answer for %llu s\n",
          SERVICE_asked(transaction), request[0],
          static_cast<unsigned long long>(silent_us / US_PER_S));
  return true;
}

// Repeats the exchange until a valid answer, with the transaction's retry
// step (if any) between; the service hears of every exchange. One that
// gives_up ends without a valid answer at its first report of silence.
// Answers still under way to requests that timed out are listened out
// before it returns. Whether a valid answer came.
bool KELMOR_transact(const uint8_t *request, uint8_t *answer, uint16_t len,
                     SERVICE_Transaction transaction, void (*retry)(void),
                     bool gives_up) {
  const uint64_t since_us = DEV_Time_us();
  uint64_t minutes_told = 0;
  uint32_t timed_out = 0;
  bool valid = false;
  for (;;) {
    const SERVICE_Outcome outcome = KELMOR_exchange(request, answer, len);
    const uint64_t silent_us = DEV_Time_us() - since_us;
    SERVICE_exchanged(transaction, outcome, request[0], silent_us);
    timed_out += outcome == SERVICE_NO_ANSWER ? 1 : 0;
    valid = outcome == SERVICE_VALID;
    if (valid ||
        (KELMOR_tell_silence(request, transaction, silent_us, &minutes_told) &&
         gives_up)) {
      break;
    }
    if (retry != nullptr) {
      retry();
    }
  }
  if (timed_out > 0) {
    KELMOR_drain_late(timed_out);
  }
  return valid;
}

}  // namespace

uint8_t KELMOR_get_addr(void) {
  uint8_t request[REQUEST_LEN];
  uint8_t answer[READ_ANSWER_LEN];
  KELMOR_build(request, KELMOR_ANY_ADDR, FUNC_READ_HOLDING, REG_ADDRESS, 1);
  KELMOR_transact(request, answer, READ_ANSWER_LEN, SERVICE_ADDRESS_QUERY,
                  KELMOR_pause, false);
  return answer[4];
}

float KELMOR_get_temp(uint8_t addr) {
  uint8_t request[REQUEST_LEN];
  uint8_t answer[READ_ANSWER_LEN];
  KELMOR_build(request, addr, FUNC_READ_HOLDING, REG_TEMPERATURE, 1);
  // Asked again at once, with no pause; after a minute the address may be
  // one that no probe answers.
  if (!KELMOR_transact(request, answer, READ_ANSWER_LEN,
                       SERVICE_TEMPERATURE_READ, nullptr, true)) {
    return KELMOR_NO_READING;
  }
  const auto raw = static_cast<float>(answer[3] << 8 | answer[4]);
  return static_cast<float>(static_cast<double>(raw) / 10.0 - 50.0);
}

uint8_t KELMOR_set_addr(uint8_t addr, uint8_t new_addr) {
  uint8_t request[REQUEST_LEN];
  uint8_t answer[WRITE_ANSWER_LEN];
  KELMOR_build(request, addr, FUNC_WRITE_SINGLE, REG_ADDRESS, new_addr);
  KELMOR_transact(request, answer, WRITE_ANSWER_LEN, SERVICE_ADDRESS_WRITE,
                  KELMOR_report_set_error, false);
  return answer[5];
}
