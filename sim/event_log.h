// The simulator's log: one line per event, flushed at once.
//
//   TIME rx HH HH ... WHAT   a frame received; TIME is its first byte
//   TIME tx HH HH ... WHAT   bytes sent; TIME is when the last was written
//   TIME ev WHAT             anything else (open, hangup, silent, start, stop)
//
// TIME is CLOCK_MONOTONIC in microseconds, bytes are upper-case hex, WHAT
// always begins with a lower-case word.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "modbus_crc.h"

namespace kelmor::sim {

class EventLog {
 public:
  explicit EventLog(std::FILE *out) : out_(out) {}

  void frame(int64_t time_us, const char *direction, const Bytes &bytes,
             const std::string &what);
  void event(int64_t time_us, const std::string &what);

 private:
  std::FILE *out_;
};

}  // namespace kelmor::sim
