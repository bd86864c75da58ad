// The half-duplex RS-485 line between the master and the probe at a given
// rate, 8N1: when each byte is on the wire, which bytes get past the master's
// direction pin, and when the probe may answer. No I/O: times go in,
// decisions and log lines come out.
#pragma once

#include <cstdint>
#include <vector>

#include "event_log.h"
#include "pin_levels.h"
#include "pty_port.h"

namespace kelmor::sim {

struct Span {
  int64_t start_us = 0;
  int64_t end_us = 0;
};

class Bus {
 public:
  // pins: the master's direction pin as reported so far; with no reports
  // every byte gets across, as with a transceiver that switches itself.
  Bus(unsigned baud, const PinLevels &pins);

  int64_t bits_us(int64_t bits) const { return bits * 1000000 / baud_; }
  int64_t character_us() const { return bits_us(kBitsPerCharacter); }
  // More than 3.5 characters of silence end a frame.
  int64_t frame_gap_us() const { return bits_us(35) + 1; }

  // When the frame read so far is over unless more bytes come.
  int64_t frame_end_us(const Frame &frame) const;
  // The bytes of a complete frame that reached the probe; every byte that
  // the master's pin kept off the wire is logged as "cut".
  Bytes receive(const Frame &frame, EventLog &log);
  // The earliest start of the answer: one frame gap after the last byte that
  // reached the probe.
  int64_t answer_start_us() const { return received_end_us_ + frame_gap_us(); }
  // Whether the master receives byte index of an answer of count bytes,
  // which was on the wire until end_us; logs it as "lost" when not.
  bool delivered(uint8_t byte, std::size_t index, std::size_t count,
                 int64_t end_us, EventLog &log) const;

 private:
  std::vector<Span> spans(const Frame &frame) const;

  unsigned baud_;
  const PinLevels &pins_;
  int64_t wire_free_us_ = 0;     // end of the master's last byte so far
  int64_t received_end_us_ = 0;  // end of the last byte the probe received
};

}  // namespace kelmor::sim
