/*
 * Records the pin levels the master reports and answers questions about them by time.
 * PinChannel::drain() reads the waiting datagrams, logs them and passes the direction pin's to
 * PinLevels::add(), which keeps them sorted for the lookups. A level holds from its report until
 * the next one. Answers cover only what has been drained, so callers drain first.
 */
#include "pin_levels.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "waiting.h"

namespace kelmor::sim {
namespace {

// Old reports are dropped in halves once there are this many; a judgement
// only ever looks back over one frame and its answer.
constexpr std::size_t kKeptReports = 4096;

// Takes the reason from errno, so nothing may overwrite it between the failed call and this one.
[[noreturn]] void fail(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// A report at exactly time_us is not later, so a change counts from its own microsecond on.
PinLevels::Reports::const_iterator PinLevels::after(int64_t time_us) const {
  return std::upper_bound(
      reports_.begin(), reports_.end(), time_us,
      [](int64_t time, const Report &report) { return time < report.time_us; });
}

void PinLevels::add(int64_t time_us, int level) {
  // Times before the oldest report left then count as unknown.
  if (reports_.size() >= kKeptReports) {
    reports_.erase(reports_.begin(), reports_.begin() + kKeptReports / 2);
  }
  // Among reports with equal times, the one that arrived last comes last and is in force.
  reports_.insert(after(time_us), Report{time_us, level});
}

std::optional<int> PinLevels::level_at(int64_t time_us) const {
  const auto later = after(time_us);
  if (later == reports_.begin()) {
    return std::nullopt;
  }
  return std::prev(later)->level;
}

// The end is exclusive: with low reported at 100 and high at 200, low is held for 100..200 but not
// for 100..201.
bool PinLevels::held(int level, int64_t from_us, int64_t to_us) const {
  const std::optional<int> start = level_at(from_us);
  if (start && *start != level) {
    return false;
  }
  return std::none_of(after(from_us), reports_.end(), [&](const Report &r) {
    return r.time_us < to_us && r.level != level;
  });
}

// If the pin was already away at from_us, the result is the time of that report, which may lie
// before from_us.
int64_t PinLevels::away_at(int level, int64_t from_us, int64_t to_us) const {
  const auto in_force = after(from_us);
  if (in_force != reports_.begin() && std::prev(in_force)->level != level) {
    return std::prev(in_force)->time_us;
  }
  const auto away =
      std::find_if(in_force, reports_.end(),
                   [&](const Report &report) { return report.level != level; });
  return away != reports_.end() ? away->time_us : to_us;
}

std::optional<int64_t> PinLevels::went_to(int level, int64_t from_us,
                                          int64_t to_us) const {
  std::optional<int64_t> last;
  std::optional<int> before;
  for (const Report &report : reports_) {
    if (report.time_us > to_us) {
      break;
    }
    // Only a change counts, not a repeated report. The scan starts at the oldest report so that
    // before is right at from_us.
    if (report.time_us >= from_us && report.level == level && before != level) {
      last = report.time_us;
    }
    before = report.level;
  }
  return last;
}

PinChannel::PinChannel(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  if (path_.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    fail("pin socket " + path_);
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size());
  struct stat info = {};
  if (lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    unlink(path_.c_str());
  }
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    fail("pin socket");
  }
  if (bind(socket_, reinterpret_cast<const sockaddr *>(&address),
           sizeof address) != 0) {
    // close() may change errno, and the destructor does not run when the constructor throws.
    const int reason = errno;
    close(socket_);
    errno = reason;
    fail("bind " + path_);
  }
}

PinChannel::~PinChannel() {
  close(socket_);
  unlink(path_.c_str());
}

void PinChannel::drain(PinLevels &levels, EventLog &log) const {
  char text[64];
  ssize_t length = 0;
  // The socket does not block, so recv fails once the queue is empty. An empty datagram gives 0
  // and is logged as unreadable.
  while ((length = recv(socket_, text, sizeof text - 1, 0)) >= 0) {
    text[length] = '\0';
    int pin = -1;
    int level = -1;
    int64_t time_us = 0;
    if (std::sscanf(text, "%d %d %" SCNd64, &pin, &level, &time_us) != 3 ||
        (level != 0 && level != 1)) {
      log.event(monotonic_us(), "pin report unreadable");
      continue;
    }
    log.event(time_us, "pin " + std::to_string(pin) +
                           (level == kTransmit ? " low" : " high"));
    if (pin == kDirectionPin) {
      levels.add(time_us, level);
    }
  }
}

}  // namespace kelmor::sim
