// A fake of the device layer for the probe transactions and the polling
// cycle: it records pin levels, delays and written requests in order, and
// plays back scripted answers, one per request sent.
#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "modbus_frames.h"

namespace kelmor::fake {

using Bytes = std::vector<uint8_t>;

// Thrown when the code sends a request that has no scripted answer left; it
// ends a transaction that would otherwise retry for ever.
struct NoMoreAnswers : std::runtime_error {
  NoMoreAnswers()
      : std::runtime_error("request sent with no answer scripted") {}
};

struct Bus {
  // Bytes already waiting in the serial input.
  std::deque<uint8_t> input;
  // Each request written moves the next of these into the input.
  std::deque<Bytes> answers;
  // Bytes that arrive only during the next delay, like the late echo of an
  // answer already read.
  Bytes late;
  // One entry a call: "flush", "pin 27=0", "write 01 03 ...", "delay 5",
  // "read 7" (consecutive reads folded into one entry).
  std::vector<std::string> trace;
  std::vector<Bytes> requests;
};

Bus &bus();
void reset();
// Moves the late bytes into the input.
void arrive_late_bytes();
// Frames in the hex form the trace uses: "01 03 00 00".
std::string hex(const Bytes &bytes);
using kelmor::test::with_crc;

}  // namespace kelmor::fake
