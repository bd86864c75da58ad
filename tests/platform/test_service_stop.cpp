// The service unit stops kelmor-poll with SIGINT and counts any other end as
// a failure to restart after: the program as built (through the emulator in
// a cross build) must take SIGINT as its own stop and exit with status 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "child_process.h"
#include "target_command.h"

namespace {

using kelmor::test::Child;

TEST(ServiceStop, SigintEndsTheRunningProgramWithStatus0) {
  Child program([] {
    kelmor::test::exec_command(kelmor::test::target_command(KELMOR_POLL_PATH));
    return 127;
  });
  // Past this line the program is set up and runs (or halts on an unknown
  // board) until it is stopped.
  const std::string started = "Current environment: ";
  ASSERT_NE(program.wait_for_output(started).find(started), std::string::npos)
      << program.output();

  ASSERT_EQ(kill(program.pid(), SIGINT), 0);
  const int status = program.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << kelmor::test::describe_status(status);
  EXPECT_NE(program.output().find("\r\nHandler:Program stop\r\n"),
            std::string::npos)
      << program.output();
}

}  // namespace
