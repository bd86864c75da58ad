/*
 * Replaces the device layer with one shared Bus and a simulated clock, so time-outs and delays
 * cost a test no real time. A test resets and scripts the Bus, runs the code under test, then
 * compares the trace, requests and times left there. A write takes the next scripted answer and
 * puts it into the input at once or into arrivals for later. Delays, waits and reads move the
 * clock, and bytes whose time has come are landed before the input is looked at, so the order of
 * calls decides what the code sees.
 */
#include "fake_device.h"

#include <algorithm>
#include <cstdio>

#include "DEV_Config.h"

int TXDEN_1 = 27;
int TXDEN_2 = 22;

namespace kelmor::fake {
namespace {

void note(const std::string &entry) { bus().trace.push_back(entry); }

// The multimap is sorted by time, so the first entry is the earliest and the loop can stop at the
// first one not yet due. The bytes are copied before the erase, which ends the reference to them.
void land_arrivals() {
  auto &arrivals = bus().arrivals;
  while (!arrivals.empty() && arrivals.begin()->first <= bus().now_us) {
    const Bytes &bytes = arrivals.begin()->second;
    bus().input.insert(bus().input.end(), bytes.begin(), bytes.end());
    arrivals.erase(arrivals.begin());
  }
}

// A read waiting for a byte gets the next arrival within its time-out.
void wait_for_arrival() {
  land_arrivals();
  const auto &arrivals = bus().arrivals;
  // The clock jumps only for an empty input. With a time-out of 10000000 us at time 0, an answer
  // due at 5000000 is read at 5000000; one due at 12000000 stays away and the read times out.
  if (bus().input.empty() && !arrivals.empty() &&
      arrivals.begin()->first <= bus().now_us + bus().read_timeout_us) {
    bus().now_us = arrivals.begin()->first;
    land_arrivals();
  }
}

}  // namespace

void arrive_late_bytes(bool due_now) {
  land_arrivals();
  // With the last byte read at 20000 and the default 1042, the late bytes land once the clock
  // shows 21042.
  if (!due_now && bus().now_us < bus().last_rx_us + bus().late_after_us) {
    return;
  }
  bus().input.insert(bus().input.end(), bus().late.begin(), bus().late.end());
  bus().late.clear();
}

Bus &bus() {
  static Bus instance;
  return instance;
}

// Assigning a fresh Bus also drops the on_read hook and sets the clock back to 0.
void reset() { bus() = Bus{}; }

std::string hex(const Bytes &bytes) {
  std::string text;
  for (const uint8_t b : bytes) {
    char cell[4];
    std::snprintf(cell, sizeof cell, "%02X", b);
    text += (text.empty() ? "" : " ") + std::string(cell);
  }
  return text;
}

std::vector<std::string> exchange_trace(const Bytes &request,
                                        std::size_t reads) {
  return {"silence 4000", "flush",
          "pin 27=0",     "write " + hex(request),
          "tx_empty",     "delay_us 9375",
          "pin 27=1",     "read " + std::to_string(reads)};
}

std::vector<std::string> quiet_drain_trace() {
  std::vector<std::string> trace{"silence 4000", "flush"};
  for (int second = 0; second < 12; second++) {
    trace.emplace_back("delay 1000");
    trace.emplace_back("avail");
  }
  return trace;
}

}  // namespace kelmor::fake

using kelmor::fake::bus;

void DEV_Digital_Write(uint16_t Pin, uint8_t Value) {
  kelmor::fake::note("pin " + std::to_string(Pin) + "=" +
                     std::to_string(Value));
  bus().pin_changes.push_back({Pin, Value, bus().now_us});
}

void DEV_Delay_ms(uint32_t xms) {
  kelmor::fake::note("delay " + std::to_string(xms));
  bus().now_us += uint64_t{xms} * 1000;
  kelmor::fake::arrive_late_bytes();
}

void DEV_Delay_us(uint32_t xus) {
  kelmor::fake::note("delay_us " + std::to_string(xus));
  bus().now_us += xus;
  kelmor::fake::arrive_late_bytes();
}

uint64_t DEV_Time_us(void) { return bus().now_us; }

int UART_Tx_Empty(void) {
  kelmor::fake::note("tx_empty");
  if (bus().tx_empty_after_us < 0) {
    return -1;
  }
  const uint64_t since_write = bus().now_us - bus().write_times_us.back();
  // The cast is sound only because negative values have returned above.
  const bool sent =
      since_write >= static_cast<uint64_t>(bus().tx_empty_after_us);
  const bool false_empty = since_write >= bus().false_empty_from_us &&
                           since_write < bus().false_empty_until_us;
  return sent || false_empty ? 1 : 0;
}

void UART_Wait_Silence_us(uint32_t xus) {
  kelmor::fake::note("silence " + std::to_string(xus));
  // Silence counts from the last byte read, not from the call: after a byte at 10000, a wait of
  // 4000 called at 12000 ends at 14000, and one called at 20000 adds nothing.
  bus().now_us = std::max(bus().now_us, bus().last_rx_us + xus);
  kelmor::fake::arrive_late_bytes();
}

uint32_t UART_Wire_Time_us(uint32_t Len) {
  // Rounds up: 8 bytes at 9600 baud give 8334 us, not 8333. The product needs 64 bits from 430
  // bytes on.
  return static_cast<uint32_t>((uint64_t{Len} * 10 * 1000000 + bus().baud - 1) /
                               bus().baud);
}

void UART_Write_nByte(const uint8_t *pData, uint32_t Len) {
  const kelmor::fake::Bytes request(pData, pData + Len);
  kelmor::fake::note("write " + kelmor::fake::hex(request));
  bus().requests.push_back(request);
  bus().write_times_us.push_back(bus().now_us);
  // Late bytes go in ahead of the answer, so the code meets them as stray bytes before it.
  kelmor::fake::arrive_late_bytes(true);
  if (bus().answers.empty()) {
    throw kelmor::fake::NoMoreAnswers();
  }
  const kelmor::fake::Bytes answer = bus().answers.front();
  bus().answers.pop_front();
  if (bus().answer_delay_us == 0) {
    bus().input.insert(bus().input.end(), answer.begin(), answer.end());
  } else {
    bus().arrivals.emplace(bus().now_us + bus().answer_delay_us, answer);
  }
}

int UART_Read_Byte(void) {
  if (bus().on_read) {
    bus().on_read();
  }
  auto &trace = bus().trace;
  int count = 1;
  // A read straight after another raises the count in the last entry, "read 6" to "read 7"; any
  // other call in between starts a new "read 1".
  if (!trace.empty() &&
      std::sscanf(trace.back().c_str(), "read %d", &count) == 1) {
    trace.back() = "read " + std::to_string(count + 1);
  } else {
    kelmor::fake::note("read 1");
  }
  kelmor::fake::wait_for_arrival();
  if (bus().input.empty()) {
    bus().now_us += bus().read_timeout_us;
    return -1;  // the serial layer's time-out
  }
  const uint8_t b = bus().input.front();
  bus().input.pop_front();
  bus().now_us += bus().byte_gap_us;
  bus().last_rx_us = bus().now_us;
  return b;
}

int UART_Data_Avail(void) {
  kelmor::fake::note("avail");
  kelmor::fake::arrive_late_bytes();
  return static_cast<int>(bus().input.size());
}

void UART_Flush(void) {
  kelmor::fake::note("flush");
  // Due bytes must land before the clear to be discarded; those not yet due survive the flush.
  kelmor::fake::arrive_late_bytes();
  bus().input.clear();
}
