// The master side of the pseudo-terminal that plays the probe's bus.
//
// The simulator keeps no slave descriptor open, so the master sees when the
// last user of the slave closes it (reads fail with EIO, poll reports
// POLLHUP) and can tell the log. A hang-up cannot be waited for in poll()
// (it reports POLLHUP at once), so opens of the slave are watched with
// inotify, with a periodic check besides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modbus_crc.h"

namespace kelmor::sim {

// Time on a 9600-baud wire, in microseconds, for a number of bits.
constexpr int64_t wire_us(int64_t bits) { return bits * 1000000 / 9600; }
constexpr int64_t kBitsPerCharacter = 10;  // 8N1: start, 8 data, stop
// 3.5 characters of silence end a frame.
constexpr int64_t kFrameGapUs = wire_us(35) + 1;

struct Frame {
  Bytes bytes;
  int64_t first_byte_us = 0;
  std::vector<int64_t> read_us;  // when each byte was read
};

// When a frame read so far is over unless more bytes come.
using FrameEnd = std::function<int64_t(const Frame &)>;
// gap_us of silence after the last read.
int64_t gap_after_last_read(const Frame &frame, int64_t gap_us);

// Whether byte index of a paced answer, due at due_us, reaches the master;
// asked once that time has come. Bytes it refuses are left out.
using Delivery = std::function<bool(std::size_t index, int64_t due_us)>;

// When the bytes of an answer go out: the first at first_us (or at once when
// that has passed), each further one step_us after the one before.
struct Pacing {
  int64_t first_us = 0;
  int64_t step_us = 0;
};

class PtyPort {
 public:
  enum class Event { frame, opened, hung_up, due, stopped };

  PtyPort();  // throws std::system_error
  ~PtyPort();
  PtyPort(const PtyPort &) = delete;
  PtyPort &operator=(const PtyPort &) = delete;

  const std::string &slave_path() const { return slave_path_; }

  // Waits for the next thing to report: a complete frame (into frame), the
  // slave being opened or hung up, the time due_us (when given), or a stop
  // request.
  Event next(Frame &frame, const FrameEnd &frame_end,
             std::optional<int64_t> due_us = std::nullopt);

  // Writes bytes as pacing says, the paced ones if deliver lets them through
  // (an answer sent at once has no wire to lose them on); returns the
  // time the last byte was written, nothing when a stop was requested or the
  // terminal would not take them.
  std::optional<int64_t> send(const Bytes &bytes, const Pacing &pacing,
                              const Delivery &deliver = nullptr);

 private:
  void read_frame(Frame &frame, const FrameEnd &frame_end);
  bool read_available(Bytes &into);
  bool write_all(const uint8_t *data, std::size_t count);
  // Waits for an open of the slave, or a short while; false on a stop.
  bool wait_for_open();

  int master_ = -1;
  int open_watch_ = -1;  // inotify on the slave's path: opens wake us at once
  std::string slave_path_;
  bool hung_up_ = true;  // nobody has the slave open yet
};

}  // namespace kelmor::sim
