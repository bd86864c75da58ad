// The notification sender against a real datagram socket, bound where
// NOTIFY_SOCKET says: a path or an abstract name.
#include <gtest/gtest.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "Notify.h"
#include "child_process.h"
#include "notify_socket.h"

namespace kelmor::test {
void PrintTo(NotifySocket::Kind kind, std::ostream *os) {
  *os << (kind == NotifySocket::Kind::kPath ? "path" : "abstract");
}
}  // namespace kelmor::test

namespace {

using kelmor::test::NotifySocket;

class Notify : public testing::TestWithParam<NotifySocket::Kind> {
 protected:
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    NOTIFY_init();
  }
};

TEST_P(Notify, SendsEachMessageAsOneDatagram) {
  NotifySocket manager(GetParam());
  setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  NOTIFY_init();
  NOTIFY_send("READY=1\nSTATUS=waiting for the first reading");
  NOTIFY_send("STOPPING=1");
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=waiting for the first reading");
  EXPECT_EQ(manager.next(), "STOPPING=1");
}

INSTANTIATE_TEST_SUITE_P(Socket, Notify,
                         testing::Values(NotifySocket::Kind::kPath,
                                         NotifySocket::Kind::kAbstract),
                         testing::PrintToStringParamName());

// A manager that never reads fills its socket's queue (ten datagrams by
// default): what comes after that is lost, and the sender never waits for
// room. In a child, so that a sender that waits fails the test instead of
// hanging it.
TEST_P(Notify, AManagerThatNeverReadsLosesMessagesButNeverHoldsTheSender) {
  NotifySocket manager(GetParam());
  setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  NOTIFY_init();
  constexpr int kMessages = 100;
  kelmor::test::Child sender([] {
    for (int i = 0; i < kMessages; i++) {
      NOTIFY_send("WATCHDOG=1");
    }
    return 0;
  });
  const int status = sender.wait_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the sender waited for the manager: "
      << kelmor::test::describe_status(status);
  const size_t queued = manager.pending().size();
  EXPECT_GE(queued, 1U);
  EXPECT_LT(queued, static_cast<size_t>(kMessages));
}

// Outside a service, or with an address that cannot be one, nothing is sent
// and nothing fails.
TEST(NotifyOff, SendsNothingWithoutAUsableNotifySocket) {
  NotifySocket manager(NotifySocket::Kind::kPath);
  const std::string too_long(sizeof(sockaddr_un{}.sun_path) + 1, 'x');
  for (const char *name : {static_cast<const char *>(nullptr), "", "@",
                           "relative/notify", too_long.c_str()}) {
    if (name == nullptr) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", name, 1);
    }
    NOTIFY_init();
    NOTIFY_send("READY=1");
  }
  // The last one given was never opened: a socket that now reaches the
  // manager's path is not used either.
  setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  NOTIFY_send("READY=1");
  EXPECT_TRUE(manager.pending().empty());
  unsetenv("NOTIFY_SOCKET");
  NOTIFY_init();
}

}  // namespace
