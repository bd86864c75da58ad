// Command line of kelmor-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor::sim {

struct Options {
  uint8_t address = 1;
  uint16_t temp_raw = 735;
  bool drift = false;
  std::optional<uint32_t> seed;
  std::string link;      // empty: no symlink
  std::string log_path;  // empty: log to stderr
  // The wire-timed bus: 0 is off (answers at once), else the line's rate.
  unsigned baud = 0;
  unsigned answer_delay_ms = 0;
  // Set: the answers to temperature reads go out that long after their
  // requests instead, and every answer is held on its own time while later
  // requests are taken and answered (a probe that answers late).
  std::optional<unsigned> temp_delay_ms;
  // Without the wire-timed bus, the silence that ends a request; empty: 3.5
  // characters at 9600 baud (kFrameGapUs).
  std::optional<unsigned> frame_gap_us;
  std::string pins_path;  // empty: the master's pins are not followed
  // Fault injection: 0 is off, N hits the Nth, 2Nth, ... answered request.
  unsigned corrupt_every = 0;
  unsigned silent_every = 0;
  unsigned stale_every = 0;
  unsigned exception_every = 0;
  unsigned byte_gap_ms = 0;
  bool help = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError for unknown options, missing or malformed values.
Options parse_options(int argc, char **argv);

std::string usage_text();

}  // namespace kelmor::sim
