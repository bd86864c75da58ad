// Starts that go wrong, on the whole program: the serial device's other end
// goes away while it polls, and "/etc/issue" is a folder, a FIFO without a
// writer, or a file it may not read. Each time the program keeps its normal
// behaviour or says what happened, and Ctrl-C still ends it with the stop
// line and status 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "board_run.h"
#include "target_command.h"

namespace {

using kelmor::soak::Sim;
using kelmor::soak::TempDir;
using kelmor::test::Child;
using kelmor::test::describe_status;

const std::string STARTED = "set wiringPi lib success  !!! \r\n";
const std::string NOT_RECOGNISED =
    "Current environment: Device read failed or unrecognized!!!\r\n";
const std::string STOP_LINE = "\r\nHandler:Program stop\r\n";
constexpr uid_t NORMAL_USER = 1000;

void interrupt_and_expect_stop(Child &sandbox, pid_t poller,
                               const std::string &before) {
  kill(poller, SIGINT);
  const int status = sandbox.wait_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << describe_status(status) << "\n"
      << sandbox.output();
  EXPECT_EQ(sandbox.output(), before + STOP_LINE);
}

TEST(StartFailure, APortWhoseOtherEndGoesAwayKeepsRetryingUntilCtrlC) {
  TempDir dir;
  Sim sim({}, dir.path("sim.log"));
  auto sandbox = kelmor::soak::in_sandbox(
      sim.pty(), kelmor::test::target_command(kelmor::soak::poller_path()));
  const pid_t poller = kelmor::soak::poller_below(sandbox->pid());
  ASSERT_GT(poller, 0);
  const std::string first_cycle = "set addr to 2\r\n";
  sandbox->wait_for_output(first_cycle);
  ASSERT_NE(sandbox->output().find(first_cycle), std::string::npos)
      << sandbox->output();

  // The probe's side of the pty closes for good: the serial device hangs up.
  sim.stop(SIGKILL);
  const long writes = kelmor::soak::write_calls(poller);
  // Two more whole requests sent into the dead line: it goes on retrying.
  EXPECT_TRUE(kelmor::soak::wait_until([&] {
    return kelmor::soak::write_calls(poller) >= writes + 16;
  })) << "the poller stopped sending";
  const std::string so_far = sandbox->output();
  interrupt_and_expect_stop(*sandbox, poller, so_far);
  EXPECT_EQ(sandbox->output().find("set uart failed"), std::string::npos);
}

enum class Issue { Folder, Fifo, Unreadable };

struct IssueCase {
  const char *name;
  Issue kind;
};

class BrokenIssue : public testing::TestWithParam<IssueCase> {};

// bubblewrap with "/etc/issue" replaced as the case says; as a normal user,
// so that file permissions hold.
std::vector<std::string> sandbox_with(Issue kind, const TempDir &dir) {
  std::vector<std::string> words;
  if (geteuid() == 0) {
    words = {"/usr/bin/setpriv",          "--reuid",
             std::to_string(NORMAL_USER), "--regid",
             std::to_string(NORMAL_USER), "--clear-groups"};
  }
  words.insert(words.end(), {"/usr/bin/bwrap", "--bind", "/", "/", "--dev",
                             "/dev", "--die-with-parent"});
  const std::string fifo = dir.path("fifo");
  const std::string locked = dir.path("locked");
  switch (kind) {
    case Issue::Folder:
      words.insert(words.end(), {"--tmpfs", "/etc", "--dir", "/etc/issue"});
      break;
    case Issue::Fifo:
      mkfifo(fifo.c_str(), 0666);
      words.insert(words.end(), {"--bind", fifo, "/etc/issue"});
      break;
    case Issue::Unreadable:
      std::ofstream(locked) << "Raspbian GNU/Linux 11 \\n \\l\n";
      chmod(locked.c_str(), 0);
      words.insert(words.end(), {"--bind", locked, "/etc/issue"});
      break;
  }
  words.emplace_back("--");
  for (const std::string &word :
       kelmor::test::target_command(kelmor::soak::poller_path())) {
    words.push_back(word);
  }
  return words;
}

TEST_P(BrokenIssue, IsNotRecognisedOrWaitsAndCtrlCEndsIt) {
  if (access("/usr/bin/bwrap", X_OK) != 0) {
    GTEST_SKIP() << "bubblewrap is not installed";
  }
  TempDir dir;
  kelmor::soak::open_to_all(dir);
  const std::vector<std::string> words = sandbox_with(GetParam().kind, dir);
  Child sandbox([words] {
    kelmor::test::exec_command(words);
    return 127;
  });
  const pid_t poller = kelmor::soak::poller_below(sandbox.pid());
  ASSERT_GT(poller, 0) << sandbox.output();
  if (GetParam().kind == Issue::Fifo) {
    // open() of a FIFO without a writer blocks; only the interrupt ends it.
    EXPECT_TRUE(kelmor::soak::wait_until([&] {
      const long call = kelmor::soak::blocked_syscall(poller);
      return call == SYS_openat || call == SYS_open;
    })) << "not blocked in open";
    sandbox.wait_for_output(STARTED);
    interrupt_and_expect_stop(sandbox, poller, STARTED);
    return;
  }
  sandbox.wait_for_output(NOT_RECOGNISED);
  EXPECT_TRUE(kelmor::soak::wait_until([&] {
    return kelmor::soak::blocked_syscall(poller) == SYS_pause;
  })) << "not halted asleep";
  interrupt_and_expect_stop(sandbox, poller, STARTED + NOT_RECOGNISED);
}

INSTANTIATE_TEST_SUITE_P(
    EtcIssue, BrokenIssue,
    testing::Values(IssueCase{"folder", Issue::Folder},
                    IssueCase{"fifo_without_writer", Issue::Fifo},
                    IssueCase{"unreadable", Issue::Unreadable}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
