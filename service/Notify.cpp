#include "Notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Set by NOTIFY_init, then only read: the stop handler sends through them.
// The descriptor is set last, once the address is whole.
volatile sig_atomic_t Notify_fd = -1;
sockaddr_un Notify_Addr;
socklen_t Notify_Addr_Len;

}  // namespace

void NOTIFY_init(void) {
  if (Notify_fd >= 0) {
    const int old = Notify_fd;
    Notify_fd = -1;
    close(old);
  }
  const char *name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
    return;
  }
  const size_t len = strlen(name);
  if (len < 2 || len > sizeof Notify_Addr.sun_path) {
    return;
  }
  memset(&Notify_Addr, 0, sizeof Notify_Addr);
  Notify_Addr.sun_family = AF_UNIX;
  memcpy(Notify_Addr.sun_path, name, len);
  // An abstract name starts with a NUL and has no terminating one.
  if (name[0] == '@') {
    Notify_Addr.sun_path[0] = '\0';
  }
  Notify_Addr_Len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  Notify_fd = fd;
}

void NOTIFY_send(const char *message) {
  if (Notify_fd < 0) {
    return;
  }
  // The program never waits on the service manager: a datagram that cannot
  // go at once (a manager that does not read, its queue full) is dropped,
  // so that neither the polling nor the stop handler's STOPPING=1 blocks.
  const ssize_t unused =
      sendto(Notify_fd, message, strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr *>(&Notify_Addr), Notify_Addr_Len);
  (void)unused;
}
