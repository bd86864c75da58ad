/*
 * Plays the probe's side of Modbus RTU: one request goes in, and a Served with the verdict, the
 * answer bytes and the log texts comes out. serve() checks the frame and then lets
 * read_registers() or write_register() fill in the answer. An address write changes nothing here;
 * the new address is handed back, and the caller applies it with set_address().
 */
#include "probe_model.h"

#include <algorithm>
#include <cstdio>

namespace kelmor::sim {
namespace {

constexpr std::size_t kMinFrame = 4;  // unit, function, two CRC bytes
constexpr std::size_t kMaxFrame = 256;
// Both supported requests have this length: unit, function, two 16-bit words and the CRC, 1 + 1 +
// 4 + 2.
constexpr std::size_t kRequestLength = 8;
constexpr unsigned kMaxReadQuantity = 125;
constexpr uint8_t kReadHolding = 0x03;
constexpr uint8_t kWriteSingle = 0x06;

std::string format(const char *pattern, unsigned a, unsigned b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// The high byte comes first: 02 DF gives 2 * 256 + 223 = 735. The caller makes sure that both
// bytes exist.
uint16_t word_at(const Bytes &frame, std::size_t at) {
  return static_cast<uint16_t>(frame[at] << 8U | frame[at + 1]);
}

void fail(Served &served, const Bytes &frame, uint8_t code) {
  served.answer = ProbeModel::exception_answer(frame[0], frame[1], code);
  served.answer_text = format("exception %u", code);
}

}  // namespace

TemperatureDrift::TemperatureDrift(uint16_t start, uint32_t seed)
    : low_(std::max(0, start - kBand)),
      high_(std::min(0xFFFF, start + kBand)),
      value_(start),
      random_(seed) {}

// Returns the value before the step, so the first read gives the start value. A step past a limit
// is clamped and leaves the value where it is.
uint16_t TemperatureDrift::next() {
  const auto now = static_cast<uint16_t>(value_);
  const int step = (random_() & 1U) != 0 ? 1 : -1;
  value_ = std::clamp(value_ + step, low_, high_);
  return now;
}

ProbeModel::ProbeModel(uint8_t address, uint16_t temp_raw,
                       std::optional<TemperatureDrift> drift)
    : address_(address), temp_raw_(temp_raw), drift_(std::move(drift)) {}

// The top bit marks an exception, so function 0x03 is answered as 0x83.
Bytes ProbeModel::exception_answer(uint8_t unit, uint8_t function,
                                   uint8_t code) {
  Bytes answer{unit, static_cast<uint8_t>(function | 0x80U), code};
  append_crc(answer);
  return answer;
}

// Ignores the quantity and the CRC, so a temperature read that ends in an exception also counts.
bool ProbeModel::reads_temperature(const Bytes &frame) {
  return frame.size() >= kMinFrame && frame[1] == kReadHolding &&
         word_at(frame, 2) == kTempRegister;
}

Served ProbeModel::serve(const Bytes &frame) {
  Served served;
  if (frame.size() < kMinFrame) {
    served.request_text = "drop short";
    return served;
  }
  if (frame.size() > kMaxFrame) {
    served.request_text = "drop long";
    return served;
  }
  // Comes before the address check, because a damaged unit byte does not tell whom the request was
  // for.
  if (!crc_matches(frame)) {
    served.request_text = "drop bad-crc";
    return served;
  }
  if (frame[0] != address_ && frame[0] != kQueryAddress) {
    served.kind = Served::Kind::ignore;
    served.request_text = format("ignore unit %02X", frame[0]);
    return served;
  }
  served.kind = Served::Kind::answer;
  const uint8_t function = frame[1];
  // The function is judged before the length, so an unknown function gets the same exception at
  // any length.
  if (function != kReadHolding && function != kWriteSingle) {
    served.request_text = format("function 0x%02X", function);
    fail(served, frame, kIllegalFunction);
  } else if (frame.size() != kRequestLength) {
    served.request_text = format("function 0x%02X length %u", function,
                                 static_cast<unsigned>(frame.size()));
    fail(served, frame, kIllegalDataValue);
  } else if (function == kReadHolding) {
    read_registers(frame, served);
  } else {
    write_register(frame, served);
  }
  return served;
}

void ProbeModel::read_registers(const Bytes &frame, Served &served) {
  const uint16_t first = word_at(frame, 2);
  const uint16_t quantity = word_at(frame, 4);
  served.request_text = format("read 0x%04X x%u", first, quantity);
  // Quantities outside 1..125 are a bad value; 2..125 are a bad address, as registers are read
  // singly.
  if (quantity == 0 || quantity > kMaxReadQuantity) {
    fail(served, frame, kIllegalDataValue);
    return;
  }
  if (quantity != 1 || (first != kTempRegister && first != kAddressRegister)) {
    fail(served, frame, kIllegalDataAddress);
    return;
  }
  uint16_t value = address_;
  served.answer_text = format("answer addr %u", value);
  if (first == kTempRegister) {
    // Each temperature read that gets this far moves the drift one step, even if its answer is
    // later spoiled or withheld.
    value = drift_ ? drift_->next() : temp_raw_;
    served.answer_text = format("answer temp %u", value);
  }
  // A value of 735 is sent as 02 02 DF, the first 2 being the byte count.
  served.answer = {frame[0], frame[1], 2, static_cast<uint8_t>(value >> 8U),
                   static_cast<uint8_t>(value & 0xFFU)};
  append_crc(served.answer);
}

void ProbeModel::write_register(const Bytes &frame, Served &served) {
  const uint16_t reg = word_at(frame, 2);
  const uint16_t value = word_at(frame, 4);
  served.request_text = format("write 0x%04X %u", reg, value);
  if (reg != kAddressRegister) {
    fail(served, frame, kIllegalDataAddress);
    return;
  }
  if (value < 1 || value > 0xFF) {
    fail(served, frame, kIllegalDataValue);
    return;
  }
  // The request is echoed whole, its CRC included, so none is appended.
  served.answer = frame;
  served.answer_text = format("echo addr %u", value);
  served.new_address = static_cast<uint8_t>(value);
}

}  // namespace kelmor::sim
