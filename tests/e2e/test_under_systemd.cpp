// The installed kelmor-poll, unchanged, in the board sandbox with the
// environment that systemd gives a Type=notify service with a runtime
// directory: NOTIFY_SOCKET, a real datagram socket here, and
// RUNTIME_DIRECTORY, a real folder. The console stays byte for byte; what
// the service manager and the node exporter learn goes beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "notify_socket.h"
#include "proc_info.h"
#include "pty_pair.h"
#include "target_command.h"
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
  // The console up to the first cycle's end.
  static std::string first_cycle() {
    return kStartup + cycle_text(1, "23.5", 2);
  }
  // Started on the simulator's pty and waited for past its first cycle.
  std::unique_ptr<Poller> start_polling(const Simulator &sim) {
    Board board;
    board.tty = sim.pty();
    std::unique_ptr<Poller> poller = start(board, false);
    EXPECT_EQ(poller->wait_for_output(first_cycle()), first_cycle());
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

struct SignalCase {
  const char *name;
  int signo;
};

void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.name; }

class NeverRead : public UnderSystemd,
                  public ::testing::WithParamInterface<SignalCase> {};

// A service manager that never reads its socket: once the socket's queue
// (ten datagrams) is full the notifications are lost, the polling goes on
// past them (four a cycle, beside READY), and the stop is as prompt as ever.
TEST_P(NeverRead, PollsOnPastAFullQueueAndStopsAtOnce) {
  Simulator sim;
  Board board;
  board.tty = sim.pty();
  const std::unique_ptr<Poller> poller = start(board, false);
  std::string cycles = kStartup;
  for (int address = 1; address <= 4; address++) {
    cycles += cycle_text(address, "23.5", address + 1);
  }
  ASSERT_EQ(poller->wait_for_output(cycles, std::chrono::seconds(30)), cycles);
  ASSERT_TRUE(poller->wait_for_activity(Activity::sleeping));
  ASSERT_EQ(kill(poller->sandbox_pid(), GetParam().signo), 0);
  const int status = poller->wait_exit();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller->output(), cycles + kStopLine);
  EXPECT_FALSE(has_metrics()) << "a stopped program serves no reading";
}

INSTANTIATE_TEST_SUITE_P(UnderSystemd, NeverRead,
                         ::testing::Values(SignalCase{"sigint", SIGINT},
                                           SignalCase{"sigterm", SIGTERM}),
                         [](const auto &info) { return info.param.name; });

// A probe that sends a byte of its answer every 2 s takes 12 s for the
// first answer: the bytes keep the watchdog fed before it is whole (from 5 s
// after the start on), not only the exchange's end.
TEST_F(UnderSystemd, ATricklingAnswerFeedsTheWatchdogBeforeItIsWhole) {
  Simulator sim({"--byte-gap-ms", "2000"});
  Board board;
  board.tty = sim.pty();
  const std::unique_ptr<Poller> poller = start(board, false);
  EXPECT_EQ(manager_.next(), "READY=1\nSTATUS=waiting for the first reading");
  std::string fed;
  for (int wait = 0; wait < 3 && fed.empty(); wait++) {
    fed = manager_.next();  // up to 5 s each
  }
  EXPECT_EQ(fed, "WATCHDOG=1");
  EXPECT_EQ(poller->wait_for_output("addr=", Millis(100)), kStartup)
      << "the first answer came whole before";
  const int status = poller->interrupt();
  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
}

// A lost port ends the program with status 1 for a restart, and the service
// manager hears that it stops; no reading stays served.
TEST_F(UnderSystemd, ALostPortSaysStoppingAndTakesTheReadingAway) {
  Simulator sim;
  const std::unique_ptr<Poller> poller = start_polling(sim);
  ASSERT_TRUE(poller->wait_for_activity(Activity::sleeping));
  ASSERT_TRUE(has_metrics());
  sim.stop(SIGKILL);
  const int status = poller->wait_exit();

  EXPECT_TRUE(exited_with(status, 1)) << test::describe_status(status);
  EXPECT_EQ(poller->output(),
            first_cycle() +
                "/dev/ttySC1: serial device lost: Input/output error\r\n");
  const std::vector<std::string> last = manager_.pending();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "STOPPING=1");
  EXPECT_FALSE(has_metrics()) << "a stopped program serves no reading";
}

// Whether a tracer (strace) has attached to the process.
bool traced(pid_t pid) {
  const std::string status =
      test::read_text("/proc/" + std::to_string(pid) + "/status");
  const std::string field = "\nTracerPid:\t";
  const size_t at = status.find(field);
  return at != std::string::npos && status[at + field.size()] != '0';
}

// A stop that lands during a metrics write: strace holds the program at the
// return of fchmod(), once the temporary file is made and before it is
// written and renamed; the signal comes then, and the handler runs first
// when the program goes on.
TEST_F(UnderSystemd, AStopDuringAMetricsWriteLeavesNoFileBehind) {
  if (std::string(KELMOR_STRACE).empty() || !test::target_emulator().empty()) {
    GTEST_SKIP() << "needs strace and a native build";
  }
  Simulator sim;
  const std::unique_ptr<Poller> poller = start_polling(sim);
  const pid_t program = poller->program_pid();
  ASSERT_GT(program, 0);
  Process strace({KELMOR_STRACE, "-qq", "-e", "trace=fchmod", "-e",
                  "inject=fchmod:delay_exit=5000000", "-e", "signal=none", "-o",
                  "/dev/null", "-p", std::to_string(program)});
  ASSERT_TRUE(wait_until([&] { return traced(program); }));
  const std::string temp = runtime_.path(kMetricsFile) + ".tmp";
  ASSERT_TRUE(wait_until([&] { return access(temp.c_str(), F_OK) == 0; }))
      << "no metrics write was held";
  ASSERT_EQ(kill(poller->sandbox_pid(), SIGTERM), 0);
  const int status = poller->wait_exit();
  strace.wait_exit();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  const std::string &output = poller->output();
  EXPECT_EQ(output.substr(output.size() - std::strlen(kStopLine)), kStopLine)
      << output;
  EXPECT_FALSE(has_metrics());
  EXPECT_NE(access(temp.c_str(), F_OK), 0) << "the temporary file stayed";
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
