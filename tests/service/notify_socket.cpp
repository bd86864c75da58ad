/*
 * Binds a datagram socket under a file path or an abstract name, then hands over what arrives one
 * datagram at a time: next() polls before it receives, pending() drains the queue without
 * blocking.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace kelmor::test {

namespace {
// Joined to the process id, the counter keeps abstract names apart both between test processes and
// within one.
std::atomic<int> abstract_names{0};
constexpr int kWaitMs = 5000;
}  // namespace

NotifySocket::NotifySocket(Kind kind) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (kind == Kind::kPath) {
    name_ = dir_.path("notify");
  } else {
    name_ = "@kelmor-test-" + std::to_string(getpid()) + "-" +
            std::to_string(abstract_names++);
  }
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  if (kind == Kind::kAbstract) {
    // The leading "@" is only the written form; a zero byte there is what makes the address
    // abstract.
    addr.sun_path[0] = '\0';
  }
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // In an abstract name trailing zeros count, so passing sizeof addr would bind another name.
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    throw std::runtime_error("cannot bind " + name_ + ": " +
                             std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() { close(fd_); }

std::string NotifySocket::next() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, kWaitMs) != 1) {
    return "";
  }
  char buffer[4096];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::vector<std::string> NotifySocket::pending() {
  std::vector<std::string> messages;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // Ends at an empty queue; a zero-length datagram gives 0 and is kept as "".
    if (n < 0) {
      return messages;
    }
    messages.emplace_back(buffer, static_cast<size_t>(n));
  }
}

}  // namespace kelmor::test
