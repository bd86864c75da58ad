/*
 * Opens a raw pseudo-terminal pair, moves bytes over its master side, and tries in a forked child
 * whether a terminal can be opened. Closing an end sets its descriptor to -1, so the destructor
 * can close again what a test already closed. Reads stop at a deadline, while writes go on until
 * every byte is taken or write fails.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "child_process.h"

namespace kelmor::test {

int open_as_normal_user(const std::string &path) {
  Child child([&path] {
    // The group changes first, since after setuid the process may no longer change it.
    if (geteuid() == 0 && (chmod(path.c_str(), 0666) != 0 ||
                           setgid(1000) != 0 || setuid(1000) != 0)) {
      return 255;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return fd >= 0 ? 0 : errno;
  });
  // A time-out's -1 does not count as a normal exit, so it comes back as -1, as does death by a
  // signal.
  const int status = child.wait_exit();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PtyPair::PtyPair() {
  char name[128] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  slave_path_ = name;
  termios tio{};
  tcgetattr(slave_, &tio);
  // In the default mode the terminal would echo, translate carriage returns and hold input back
  // until a line ends.
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);
}

PtyPair::~PtyPair() {
  close_slave();
  close_master();
}

void PtyPair::close_slave() {
  if (slave_ >= 0) {
    close(slave_);
    slave_ = -1;
  }
}

void PtyPair::close_master() {
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

void PtyPair::write_master(const std::vector<uint8_t> &bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "write master");
    }
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

std::vector<uint8_t> PtyPair::read_master(
    std::size_t count, std::chrono::milliseconds wait) const {
  std::vector<uint8_t> got;
  // One deadline covers the whole call, so bytes that trickle in don't extend it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd pfd{master_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0 ||
        (pfd.revents & POLLIN) == 0) {
      continue;
    }
    // Capped at what is still missing: for count 300, a full read of 256 leaves 44, and later
    // bytes stay for the next call.
    uint8_t buf[256];
    const ssize_t n =
        read(master_, buf, std::min(sizeof buf, count - got.size()));
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
    }
  }
  return got;
}

}  // namespace kelmor::test
