// A fake of the device layer for the probe transactions and the polling
// cycle: it records pin levels, delays and written requests in order, and
// plays back scripted answers, one per request sent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  // Each request written moves the next of these into the input, or into
  // arrivals answer_delay_us after the write.
  std::deque<Bytes> answers;
  uint64_t answer_delay_us = 0;
  // Bytes on their way, by the time they land in the input: once a delay,
  // wait or look at the input has moved the clock that far, or when a read
  // waiting for a byte gets them within its time-out.
  std::multimap<uint64_t, Bytes> arrivals;
  // Bytes that trail the last byte read by late_after_us, like a stray byte
  // behind an answer: they land once a delay or wait has moved the clock that
  // far, and at the latest with the next request, after its discard.
  Bytes late;
  uint64_t late_after_us = 1042;  // one character at 9600 baud
  // One entry a call: "silence 4000", "flush", "pin 27=0", "write 01 03 ...",
  // "tx_empty", "delay 1000", "delay_us 9375", "read 7" (consecutive reads
  // folded into one entry), "avail".
  std::vector<std::string> trace;
  std::vector<Bytes> requests;
  // The port's rate, for the wire time of a frame.
  uint32_t baud = 9600;
  // A clock that only the delays, the silence wait and read time-outs move
  // on; when the last byte was read (the port opened at 0); when each pin
  // change and each write happened.
  uint64_t now_us = 0;
  uint64_t last_rx_us = 0;
  // The serial layer's read time-out, which a missing byte costs.
  uint64_t read_timeout_us = 10000000;
  // How long each byte waiting in the input takes to arrive, as from a probe
  // that trickles its answer; less than the read time-out.
  uint64_t byte_gap_us = 0;
  // Called as each read begins, before it moves the clock: a test's look at
  // what the code did up to that moment.
  std::function<void()> on_read;
  struct PinChange {
    uint16_t pin;
    uint8_t level;
    uint64_t at_us;
  };
  std::vector<PinChange> pin_changes;
  std::vector<uint64_t> write_times_us;
  // How long after each write the UART reports its transmitter empty; -1:
  // the port cannot tell, as a pty.
  int64_t tx_empty_after_us = -1;
  // A moment before that in which it reports empty all the same, after each
  // write: [from, until) us, as a driver between its own buffer and the
  // chip's FIFO; none when until is 0.
  uint64_t false_empty_from_us = 0;
  uint64_t false_empty_until_us = 0;
};

Bus &bus();
void reset();
// Moves the late bytes into the input once the clock has reached their
// time, or at once when due_now; and the arrivals that are due.
void arrive_late_bytes(bool due_now = false);
// Frames in the hex form the trace uses: "01 03 00 00".
std::string hex(const Bytes &bytes);
// The trace of one exchange at 9600 baud on a port that cannot tell when its
// transmitter is empty: the frame gap of silence since the last byte read,
// the discard, BCM 27 low, the request in one write, the question, the timed
// turn-round (the wire time of the request and one character), BCM 27 high,
// and reads of the answer: all of it, or up to the first time-out.
std::vector<std::string> exchange_trace(const Bytes &request,
                                        std::size_t reads);
// The trace of the listen for late answers after a transaction whose
// requests timed out, on a line that stays silent: the frame gap, the
// discard, and twelve seconds looked at once a second.
std::vector<std::string> quiet_drain_trace();
using kelmor::test::with_crc;

}  // namespace kelmor::fake
