// The simulator's log, read while it grows: one frame per line, stamped with
// the monotonic clock (an rx line when the request's first byte arrived, a tx
// line when the answer's last byte was written).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_log_lines.h"

namespace kelmor::bench {

// An rx (request) or tx (answer) line.
using LogFrame = test::SimLogLine;
inline bool is_request(const LogFrame &frame) {
  return frame.direction == "rx";
}

// What a request asks of the probe.
enum class Request { address_query, temperature_read, address_write, other };
Request classify(const LogFrame &frame);

class SimLog {
 public:
  explicit SimLog(std::string path) : path_(std::move(path)) {}
  // Reads the lines written since the last call.
  void update();
  const std::vector<LogFrame> &frames() const { return frames_; }

 private:
  std::string path_;
  std::size_t offset_ = 0;
  std::string partial_;
  std::vector<LogFrame> frames_;
};

// Time from an answer's last byte to the next request's first byte.
struct Turnaround {
  Request answered;
  Request next;
  double us;
};
std::vector<Turnaround> turnarounds(const std::vector<LogFrame> &frames);

}  // namespace kelmor::bench
