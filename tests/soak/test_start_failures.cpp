// Starts and runs that go wrong, on the whole program: the serial device's
// other end goes away while it polls, which ends it with status 1, and
// "/etc/issue" is a folder, a FIFO without a writer, or a file it may not
// read, where it keeps its normal behaviour or says what happened and Ctrl-C
// still ends it with the stop line and status 0.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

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

struct LostCase {
  const char *name;
  std::vector<std::string> sim_options;
  std::string before_loss;  // console after start-up
  Activity activity;        // where the loss finds the program
  std::string reason;
  // The last reports of BCM 27: the last request's, then the stop's.
  std::vector<std::string> last_pin_reports;
};

void PrintTo(const LostCase &c, std::ostream *out) { *out << c.name; }

class LostDevice : public SandboxParamTest<LostCase> {};

// The probe's side of the pty closes for good: the serial device hangs up.
// The program ends with status 1, so that a service manager opens the device
// afresh, after the stop's pin and port steps.
TEST_P(LostDevice, EndsTheProgramWithStatusOneAndTheBusListening) {
  const LostCase &c = GetParam();
  Simulator sim(c.sim_options);
  PinReports pins;
  Poller poller(board_with_pins(sim, pins));
  const std::string before = kStartup + c.before_loss;
  ASSERT_EQ(poller.wait_for_output(before), before);
  ASSERT_TRUE(poller.wait_for_activity(c.activity));

  sim.stop(SIGKILL);
  const int status = poller.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << test::describe_status(status) << "\n"
      << poller.output();
  EXPECT_EQ(poller.output(),
            before + "/dev/ttySC1: serial device lost: " + c.reason + "\r\n");
  EXPECT_EQ(pins.last(c.last_pin_reports.size()), c.last_pin_reports);
}

INSTANTIATE_TEST_SUITE_P(
    StartFailure, LostDevice,
    testing::Values(
        // The next request cannot be written.
        LostCase{"in_the_two_second_wait",
                 {},
                 cycle_text(1, "23.5", 2),
                 Activity::sleeping,
                 "Input/output error",
                 {"27 0", "27 1"}},
        // The read waiting for a silent probe's answer ends at once.
        LostCase{"waiting_for_an_answer",
                 {"--silent-every", "1"},
                 "",
                 Activity::reading,
                 "Input/output error",
                 kStoppedPins}),
    [](const auto &info) { return std::string(info.param.name); });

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
