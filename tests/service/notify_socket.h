// A real AF_UNIX datagram socket where a test plays the service manager:
// bound to a path in a temporary folder or to an abstract name, it receives
// what the program sends to NOTIFY_SOCKET.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

namespace kelmor::test {

class NotifySocket {
 public:
  enum class Kind { kPath, kAbstract };
  explicit NotifySocket(Kind kind);
  ~NotifySocket();
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;
  // The address as NOTIFY_SOCKET writes it: "/tmp/.../notify" or "@...".
  const std::string &name() const { return name_; }
  // The next datagram; "" when none comes within five seconds.
  std::string next();
  // The datagrams that have arrived, none waited for.
  std::vector<std::string> pending();

 private:
  TempDir dir_;
  std::string name_;
  int fd_ = -1;
};

}  // namespace kelmor::test
