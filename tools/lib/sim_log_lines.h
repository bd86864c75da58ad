// kelmor-sim's log, one line an event: "<µs> <rx|tx|ev> [HH ...] <what>",
// stamped with CLOCK_MONOTONIC (an rx line when a request's first byte came,
// a tx line when an answer's last byte was written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {

struct SimLogLine {
  int64_t time_us = 0;  // comparable with monotonic_us()
  std::string direction;
  std::vector<uint8_t> bytes;
  std::string what;
};

// One line; nothing when it is not a log line.
std::optional<SimLogLine> parse_sim_log_line(const std::string &line);
std::vector<SimLogLine> parse_sim_log(const std::string &text);
int64_t monotonic_us();

}  // namespace kelmor::test
