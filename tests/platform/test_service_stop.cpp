// The service unit stops kelmor-poll with SIGINT and counts any other end as
// a failure to restart after: the installed program (through the emulator in
// a cross build), polling in the board sandbox so that it never opens a real
// serial device, must take SIGINT as its own stop and exit with status 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "harness.h"

namespace kelmor::e2e {
namespace {

class ServiceStop : public SandboxTest {};

TEST_F(ServiceStop, SigintEndsThePollingProgramWithStatus0) {
  Simulator sim;
  Poller poller(Board{sim.pty(), std::nullopt, false});
  const std::string polling = "set addr to 2\r\n";
  ASSERT_NE(poller.wait_for_output(polling).find(polling), std::string::npos)
      << poller.output();

  const int status = poller.interrupt();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test::describe_status(status);
  const std::string &output = poller.output();
  ASSERT_GE(output.size(), sizeof kStopLine - 1) << output;
  EXPECT_EQ(output.substr(output.size() - (sizeof kStopLine - 1)), kStopLine)
      << output;
  EXPECT_TRUE(sim.wait_for_hangup()) << "the port stayed open";
}

}  // namespace
}  // namespace kelmor::e2e
