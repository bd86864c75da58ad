// Starts that go wrong, on the whole program: the serial device's other end
// goes away while it polls, and "/etc/issue" is a folder, a FIFO without a
// writer, or a file it may not read. Each time the program keeps its normal
// behaviour or says what happened, and Ctrl-C still ends it with the stop
// line and status 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <ostream>
#include <string>

#include "harness.h"
#include "proc_info.h"

namespace kelmor::e2e {
namespace {

const std::string STARTED = "set wiringPi lib success  !!! \r\n";
const std::string NOT_RECOGNISED =
    "Current environment: Device read failed or unrecognized!!!\r\n";

class StartFailure : public SandboxTest {};

void interrupt_and_expect_stop(Poller &poller, const std::string &before) {
  const int status = poller.interrupt();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test::describe_status(status) << "\n"
      << poller.output();
  EXPECT_EQ(poller.output(), before + kStopLine);
}

TEST_F(StartFailure, APortWhoseOtherEndGoesAwayKeepsRetryingUntilCtrlC) {
  Simulator sim;
  Poller poller(Board{sim.pty(), std::nullopt, false});
  const pid_t program = poller.program_pid();
  ASSERT_GT(program, 0);
  const std::string first_cycle = "set addr to 2\r\n";
  poller.wait_for_output(first_cycle);
  ASSERT_NE(poller.output().find(first_cycle), std::string::npos)
      << poller.output();

  // The probe's side of the pty closes for good: the serial device hangs up.
  sim.stop(SIGKILL);
  const long writes = test::write_calls(program);
  ASSERT_GE(writes, 0);
  // Two more whole requests sent into the dead line: it goes on retrying.
  EXPECT_TRUE(
      wait_until([&] { return test::write_calls(program) >= writes + 16; },
                 std::chrono::seconds(20)))
      << "the poller stopped sending";
  const std::string so_far = poller.output();
  interrupt_and_expect_stop(poller, so_far);
  EXPECT_EQ(poller.output().find("set uart failed"), std::string::npos);
}

struct IssueCase {
  const char *name;
  BrokenIssue kind;
};

void PrintTo(const IssueCase &c, std::ostream *out) { *out << c.name; }

class EtcIssue : public testing::WithParamInterface<IssueCase>,
                 public StartFailure {};

TEST_P(EtcIssue, IsNotRecognisedOrWaitsAndCtrlCEndsIt) {
  Board board;
  board.broken_issue = GetParam().kind;
  Poller poller(board);
  ASSERT_GT(poller.program_pid(), 0) << poller.output();
  if (GetParam().kind == BrokenIssue::fifo) {
    // open() of a FIFO without a writer blocks; only the interrupt ends it.
    EXPECT_TRUE(poller.wait_for_activity(Activity::opening))
        << "not blocked in open";
    poller.wait_for_output(STARTED);
    interrupt_and_expect_stop(poller, STARTED);
    return;
  }
  poller.wait_for_output(NOT_RECOGNISED);
  EXPECT_TRUE(poller.wait_for_activity(Activity::halted))
      << "not halted asleep";
  interrupt_and_expect_stop(poller, STARTED + NOT_RECOGNISED);
}

INSTANTIATE_TEST_SUITE_P(
    BrokenIssue, EtcIssue,
    testing::Values(IssueCase{"folder", BrokenIssue::folder},
                    IssueCase{"fifo_without_writer", BrokenIssue::fifo},
                    IssueCase{"unreadable", BrokenIssue::unreadable}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelmor::e2e
