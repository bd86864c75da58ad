// The installed kelmor-poll, unchanged, in the board sandbox with the
// environment that systemd gives a Type=notify service with a runtime
// directory: NOTIFY_SOCKET, a real datagram socket here, and
// RUNTIME_DIRECTORY, a real folder. The console stays byte for byte; what
// the service manager and the node exporter learn goes beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "notify_socket.h"
#include "proc_info.h"
#include "pty_pair.h"
#include "temp_dir.h"

namespace kelmor::e2e {
namespace {

using test::NotifySocket;

constexpr char kMetricsFile[] = "kelmor-poll.prom";

bool exited_with(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// The variables are set for the program's start alone.
class UnderSystemd : public SandboxTest {
 protected:
  std::unique_ptr<Poller> start(const Board &board, bool capture_stderr) {
    setenv("NOTIFY_SOCKET", manager_.name().c_str(), 1);
    setenv("RUNTIME_DIRECTORY", runtime_.path().c_str(), 1);
    auto poller = std::make_unique<Poller>(board, std::vector<std::string>{},
                                           capture_stderr);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("RUNTIME_DIRECTORY");
    return poller;
  }
  std::string metrics() const {
    return test::read_text(runtime_.path(kMetricsFile));
  }
  bool has_metrics() const {
    return access(runtime_.path(kMetricsFile).c_str(), F_OK) == 0;
  }
  // Datagrams until one that has text; all of them, that one last.
  std::vector<std::string> messages_until(const std::string &text) {
    std::vector<std::string> messages;
    for (std::string m = manager_.next(); !m.empty(); m = manager_.next()) {
      messages.push_back(m);
      if (m.find(text) != std::string::npos) {
        break;
      }
    }
    return messages;
  }
  NotifySocket manager_{NotifySocket::Kind::kPath};
  test::TempDir runtime_;
};

TEST_F(UnderSystemd, ReadyWithThePortOpenThenReadingsBesideAnUnchangedConsole) {
  Simulator sim;
  Board board;
  board.tty = sim.pty();
  const std::unique_ptr<Poller> poller = start(board, false);
  EXPECT_EQ(manager_.next(), "READY=1\nSTATUS=waiting for the first reading");
  const std::string first = kStartup + cycle_text(1, "23.5", 2);
  ASSERT_EQ(poller->wait_for_output(first), first);
  // The address query's exchange and the reading's (and any retry that a
  // busy machine causes) fed the watchdog before the reading's status.
  const std::vector<std::string> messages =
      messages_until("STATUS=address 1: 23.5 °C");
  ASSERT_GE(messages.size(), 3U);
  EXPECT_EQ(messages.back(), "STATUS=address 1: 23.5 °C");
  for (size_t i = 0; i + 1 < messages.size(); i++) {
    EXPECT_EQ(messages[i], "WATCHDOG=1") << i;
  }
  EXPECT_NE(metrics().find("\nkelmor_temperature_celsius 23.5\n"),
            std::string::npos)
      << metrics();
  EXPECT_NE(metrics().find("\nkelmor_probe_address 1\n"), std::string::npos);
  ASSERT_TRUE(poller->wait_for_activity(Activity::sleeping));
  const int status = poller->interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller->output(), first + kStopLine);
  const std::vector<std::string> last = manager_.pending();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "STOPPING=1");
  EXPECT_FALSE(has_metrics()) << "a stopped program serves no reading";
}

// A service with IgnoreSIGPIPE=no whose standard output is a pipe, or a
// shell's `kelmor-poll | head -n 6`: the reader that closes its end ends the
// program through its stop path, as SIGTERM does. The stop line finds no
// reader, but STOPPING=1 goes last, the metrics file is gone, BCM 27 is
// high again after the last request, and the port is closed and out of
// exclusive mode (a normal user may open it), with status 0.
TEST_F(UnderSystemd, AClosedPipeOnStandardOutputStopsItAsSigtermDoes) {
  Simulator sim;
  PinReports pins;
  Board board = board_with_pins(sim, pins);
  board.launcher = {"/bin/bash", "-c",
                    "\"$@\" | head -n 6; exit \"${PIPESTATUS[0]}\"", "bash"};
  const std::unique_ptr<Poller> poller = start(board, false);
  const int status = poller->wait_exit();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller->output(),
            kStartup + std::string("addr= 1 \r\ntemperature= 23.5 \r\n"));
  const std::vector<std::string> last = manager_.pending();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "STOPPING=1");
  EXPECT_FALSE(has_metrics()) << "a stopped program serves no reading";
  EXPECT_EQ(pins.last(kStoppedPins.size()), kStoppedPins);
  EXPECT_TRUE(sim.wait_for_hangup()) << sim.log_text();
  EXPECT_EQ(test::open_as_normal_user(sim.pty()), 0) << "left exclusive";
}

// A port that does not open ends the program before it is ever ready.
TEST_F(UnderSystemd, NoPortNoReady) {
  const std::unique_ptr<Poller> poller = start(Board{}, false);
  const int status = poller->wait_exit();

  EXPECT_TRUE(exited_with(status, 1)) << test::describe_status(status);
  EXPECT_TRUE(manager_.pending().empty());
  EXPECT_FALSE(has_metrics());
}

TEST_F(UnderSystemd, AnUnknownBoardIsNeverReadyAndItsStatusSaysWhy) {
  Board board;
  board.issue = "Debian GNU/Linux 12 \\n \\l\n\n";
  board.model = "BeagleBone Black";
  const std::unique_ptr<Poller> poller = start(board, true);
  EXPECT_EQ(manager_.next(), "STATUS=unknown board: waiting for Ctrl-C");
  ASSERT_TRUE(poller->wait_for_activity(Activity::halted));
  EXPECT_TRUE(manager_.pending().empty());
  const int status = poller->interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(manager_.pending(), std::vector<std::string>{"STOPPING=1"});
  EXPECT_FALSE(has_metrics());
}

}  // namespace
}  // namespace kelmor::e2e
