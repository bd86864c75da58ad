#include "pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "waiting.h"

namespace kelmor::sim {
namespace {

// How often a hung-up terminal is checked for a new user of the slave when
// no open was announced by inotify.
constexpr int64_t kReopenCheckUs = 10000;
// How long a full terminal may hold up an answer before it is given up.
constexpr int64_t kWriteStallUs = 100000;

[[noreturn]] void fail(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Sets the slave to raw 9600 8N1 through a short-lived descriptor: the pty
// keeps these settings for whoever opens the slave later, so it never echoes.
void make_slave_raw(const std::string &path) {
  const int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) {
    fail("open pty slave");
  }
  termios settings{};
  tcgetattr(slave, &settings);
  cfmakeraw(&settings);
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  const int result = tcsetattr(slave, TCSANOW, &settings);
  close(slave);
  if (result != 0) {
    fail("set pty slave raw");
  }
}

}  // namespace

int64_t gap_after_last_read(const Frame &frame, int64_t gap_us) {
  return (frame.read_us.empty() ? frame.first_byte_us : frame.read_us.back()) +
         gap_us;
}

PtyPort::PtyPort() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) {
    fail("posix_openpt");
  }
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    close(master_);
    fail("unlock pty");
  }
  char name[128] = {};
  if (ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    fail("ptsname");
  }
  slave_path_ = name;
  try {
    make_slave_raw(slave_path_);
  } catch (...) {
    close(master_);
    throw;
  }
  // Without the watch, opens are still found by the periodic check.
  open_watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (open_watch_ >= 0 &&
      inotify_add_watch(open_watch_, slave_path_.c_str(), IN_OPEN) < 0) {
    close(open_watch_);
    open_watch_ = -1;
  }
}

PtyPort::~PtyPort() {
  if (open_watch_ >= 0) {
    close(open_watch_);
  }
  close(master_);
}

bool PtyPort::wait_for_open() {
  if (!wait_for(open_watch_, POLLIN, monotonic_us() + kReopenCheckUs)) {
    return false;
  }
  char events[1024];
  while (open_watch_ >= 0 && read(open_watch_, events, sizeof events) > 0) {
  }
  return true;
}

PtyPort::Event PtyPort::next(Frame &frame, const FrameEnd &frame_end,
                             std::optional<int64_t> due_us) {
  while (true) {
    if (due_us && monotonic_us() >= *due_us) {
      return Event::due;
    }
    const std::optional<short> ready =
        wait_for(master_, POLLIN,
                 hung_up_ ? std::optional<int64_t>(monotonic_us()) : due_us);
    if (!ready) {
      return Event::stopped;
    }
    // Bytes left by a user that has gone are still a frame, so a hang-up is
    // reported only once they are read; an open comes before its frames.
    const bool hung_up = (*ready & POLLHUP) != 0;
    if (hung_up_ && !hung_up) {
      hung_up_ = false;
      return Event::opened;
    }
    if ((*ready & POLLIN) != 0) {
      read_frame(frame, frame_end);
      return Event::frame;
    }
    if (hung_up && !hung_up_) {
      hung_up_ = true;
      return Event::hung_up;
    }
    if (hung_up && !wait_for_open()) {
      return Event::stopped;
    }
  }
}

void PtyPort::read_frame(Frame &frame, const FrameEnd &frame_end) {
  frame.first_byte_us = monotonic_us();
  frame.bytes.clear();
  frame.read_us.clear();
  while (read_available(frame.bytes)) {
    frame.read_us.resize(frame.bytes.size(), monotonic_us());
    const std::optional<short> ready =
        wait_for(master_, POLLIN, frame_end(frame));
    if (!ready || (*ready & POLLIN) == 0) {
      return;
    }
  }
}

bool PtyPort::read_available(Bytes &into) {
  uint8_t chunk[256];
  const ssize_t count = read(master_, chunk, sizeof chunk);
  if (count <= 0) {
    return false;
  }
  into.insert(into.end(), chunk, chunk + count);
  return true;
}

std::optional<int64_t> PtyPort::send(const Bytes &bytes, const Pacing &pacing,
                                     const Delivery &deliver) {
  if (pacing.step_us == 0) {
    if (!sleep_until(pacing.first_us) ||
        !write_all(bytes.data(), bytes.size())) {
      return std::nullopt;
    }
    return monotonic_us();
  }
  int64_t due = pacing.first_us;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!sleep_until(due)) {
      return std::nullopt;
    }
    if ((!deliver || deliver(i, due)) && !write_all(&bytes[i], 1)) {
      return std::nullopt;
    }
    due += pacing.step_us;
  }
  return monotonic_us();
}

bool PtyPort::write_all(const uint8_t *data, std::size_t count) {
  while (count > 0) {
    const ssize_t written = write(master_, data, count);
    if (written > 0) {
      data += written;
      count -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
    const std::optional<short> ready =
        wait_for(master_, POLLOUT, monotonic_us() + kWriteStallUs);
    if (!ready || (*ready & POLLOUT) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace kelmor::sim
