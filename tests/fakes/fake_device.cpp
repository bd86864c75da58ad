#include "fake_device.h"

#include <cstdio>

#include "DEV_Config.h"

int TXDEN_1 = 27;
int TXDEN_2 = 22;

namespace kelmor::fake {
namespace {

void note(const std::string &entry) { bus().trace.push_back(entry); }

}  // namespace

// Late bytes land at the next pause, and at the latest before the answer to
// the next request.
void arrive_late_bytes() {
  bus().input.insert(bus().input.end(), bus().late.begin(), bus().late.end());
  bus().late.clear();
}

Bus &bus() {
  static Bus instance;
  return instance;
}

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

}  // namespace kelmor::fake

using kelmor::fake::bus;

void DEV_Digital_Write(uint16_t Pin, uint8_t Value) {
  kelmor::fake::note("pin " + std::to_string(Pin) + "=" +
                     std::to_string(Value));
}

void DEV_Delay_ms(uint32_t xms) {
  kelmor::fake::note("delay " + std::to_string(xms));
  kelmor::fake::arrive_late_bytes();
}

void UART_Write_nByte(const uint8_t *pData, uint32_t Len) {
  const kelmor::fake::Bytes request(pData, pData + Len);
  kelmor::fake::note("write " + kelmor::fake::hex(request));
  bus().requests.push_back(request);
  kelmor::fake::arrive_late_bytes();
  if (bus().answers.empty()) {
    throw kelmor::fake::NoMoreAnswers();
  }
  const kelmor::fake::Bytes answer = bus().answers.front();
  bus().answers.pop_front();
  bus().input.insert(bus().input.end(), answer.begin(), answer.end());
}

int UART_Read_Byte(void) {
  auto &trace = bus().trace;
  int count = 1;
  if (!trace.empty() &&
      std::sscanf(trace.back().c_str(), "read %d", &count) == 1) {
    trace.back() = "read " + std::to_string(count + 1);
  } else {
    kelmor::fake::note("read 1");
  }
  if (bus().input.empty()) {
    return -1;  // the serial layer's time-out
  }
  const uint8_t b = bus().input.front();
  bus().input.pop_front();
  return b;
}

void UART_Flush(void) {
  kelmor::fake::note("flush");
  bus().input.clear();
}
