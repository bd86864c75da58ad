/*
 * Formats log lines and flushes each one, so a reader following the log sees an event as soon as
 * it is written.
 */
#include "event_log.h"

#include <cinttypes>

namespace kelmor::sim {

void EventLog::frame(int64_t time_us, const char *direction, const Bytes &bytes,
                     const std::string &what) {
  std::string line = std::to_string(time_us) + " " + direction;
  for (const uint8_t byte : bytes) {
    // Room for the space, two hex digits and the terminator.
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", byte);
    line += hex;
  }
  std::fprintf(out_, "%s %s\n", line.c_str(), what.c_str());
  std::fflush(out_);
}

void EventLog::event(int64_t time_us, const std::string &what) {
  std::fprintf(out_, "%" PRId64 " ev %s\n", time_us, what.c_str());
  std::fflush(out_);
}

}  // namespace kelmor::sim
