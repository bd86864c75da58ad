#include "bus.h"

#include <algorithm>

namespace kelmor::sim {
namespace {

std::string loss(const char *what, std::size_t index, std::size_t count,
                 const char *level, int64_t since_us) {
  return std::string(what) + " byte " + std::to_string(index + 1) + " of " +
         std::to_string(count) + ", pin " + std::to_string(kDirectionPin) +
         " " + level + " at " + std::to_string(since_us);
}

}  // namespace

Bus::Bus(unsigned baud, const PinLevels &pins) : baud_(baud), pins_(pins) {}

// A byte goes on the wire when it is written, once the one before it is
// through. The simulator only sees when it read a write, which on a busy
// machine can be milliseconds late. A master drives its pin to transmit and
// then writes, so when the pin went low after the wire was last free and
// before the frame's first read, the frame is taken to have begun then, and
// the same delay is taken off every later read of the frame.
std::vector<Span> Bus::spans(const Frame &frame) const {
  std::vector<Span> spans;
  if (frame.read_us.empty()) {
    return spans;
  }
  const int64_t first_read_us = frame.read_us.front();
  const int64_t read_delay_us =
      first_read_us - pins_.went_to(kTransmit, wire_free_us_, first_read_us)
                          .value_or(first_read_us);
  int64_t free_us = wire_free_us_;
  for (const int64_t read_us : frame.read_us) {
    const int64_t start_us = std::max(free_us, read_us - read_delay_us);
    free_us = start_us + character_us();
    spans.push_back(Span{start_us, free_us});
  }
  return spans;
}

int64_t Bus::frame_end_us(const Frame &frame) const {
  const std::vector<Span> wire = spans(frame);
  return (wire.empty() ? frame.first_byte_us : wire.back().end_us) +
         frame_gap_us();
}

Bytes Bus::receive(const Frame &frame, EventLog &log) {
  const std::vector<Span> wire = spans(frame);
  Bytes received;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const Span &span = wire[i];
    if (pins_.held(kTransmit, span.start_us, span.end_us)) {
      received.push_back(frame.bytes[i]);
      received_end_us_ = span.end_us;
    } else {
      log.frame(span.end_us, "cut", {frame.bytes[i]},
                loss("request", i, wire.size(), "high",
                     pins_.away_at(kTransmit, span.start_us, span.end_us)));
    }
  }
  if (!wire.empty()) {
    wire_free_us_ = wire.back().end_us;
  }
  return received;
}

bool Bus::delivered(uint8_t byte, std::size_t index, std::size_t count,
                    int64_t end_us, EventLog &log) const {
  const int64_t start_us = end_us - character_us();
  if (pins_.held(kReceive, start_us, end_us)) {
    return true;
  }
  log.frame(end_us, "lost", {byte},
            loss("answer", index, count, "low",
                 pins_.away_at(kReceive, start_us, end_us)));
  return false;
}

}  // namespace kelmor::sim
