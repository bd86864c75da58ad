// kelmor-sim's command line and its life as a process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "sim_process.h"

namespace kelmor::test {
namespace {

// Runs the simulator in two ways: to its end through run_sim, judging status and captured output,
// and as a live SimProcess that stop ends with a signal. Both hand back a raw wait status, so
// WIFEXITED comes first: a process killed by a signal, or the -1 of a stop that timed out, fails
// there, before WEXITSTATUS could give a meaningless number. What a live process did is then read
// from its log and the file system.
class BadOptions : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadOptions, GiveUsageAndStatus2) {
  const RunResult result = run_sim(GetParam());
  ASSERT_TRUE(WIFEXITED(result.status)) << describe_status(result.status);
  EXPECT_EQ(WEXITSTATUS(result.status), 2);
  EXPECT_NE(result.err.find("usage: kelmor-sim"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, "");
}

// Many values lie one past a limit, such as 65536 for a 16-bit reading or 4294967296 for a 32-bit
// seed. Others are valid alone and refused as a pair, like --temp-delay-ms with --baud. GoogleTest
// needs unique names: --addr with an empty value becomes addr_, the bare option addr.
INSTANTIATE_TEST_SUITE_P(
    Sim, BadOptions,
    testing::Values(
        std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-x"},
        std::vector<std::string>{"stray"}, std::vector<std::string>{"--addr"},
        std::vector<std::string>{"--addr", "0"},
        std::vector<std::string>{"--addr", "256"},
        std::vector<std::string>{"--addr", "1x"},
        std::vector<std::string>{"--addr", "-1"},
        std::vector<std::string>{"--addr", ""},
        std::vector<std::string>{"--temp-raw", "65536"},
        std::vector<std::string>{"--seed", "4294967296"},
        std::vector<std::string>{"--corrupt-every", "0"},
        std::vector<std::string>{"--silent-every", "+3"},
        std::vector<std::string>{"--stale-every", "99999999999"},
        std::vector<std::string>{"--exception-every", "two"},
        std::vector<std::string>{"--byte-gap-ms", "10001"},
        std::vector<std::string>{"--wire-time=1"},
        std::vector<std::string>{"--baud", "49"},
        std::vector<std::string>{"--baud", "4000001"},
        std::vector<std::string>{"--answer-delay-ms", "10001"},
        std::vector<std::string>{"--temp-delay-ms", "60001"},
        std::vector<std::string>{"--temp-delay-ms", "1", "--baud", "9600"},
        std::vector<std::string>{"--temp-delay-ms", "1", "--byte-gap-ms", "1"},
        std::vector<std::string>{"--frame-gap-us", "1000001"},
        std::vector<std::string>{"--baud", "9600", "--frame-gap-us", "0"},
        std::vector<std::string>{"--pins", "/tmp/pins"}),
    [](const auto &info) { return options_name(info.param); });

TEST(Sim, HelpGoesToStdout) {
  const RunResult result = run_sim({"--help"});
  ASSERT_TRUE(WIFEXITED(result.status)) << describe_status(result.status);
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  // Searching backwards from position 0 matches only at the very start, so anything printed ahead
  // of the usage fails.
  EXPECT_EQ(result.out.rfind("usage: kelmor-sim", 0), 0U) << result.out;
  EXPECT_NE(result.out.find("--byte-gap-ms"), std::string::npos);
}

class StopSignals : public testing::TestWithParam<int> {};

TEST_P(StopSignals, EndWithStatus0AndRemoveTheLink) {
  TempDir dir;
  const std::string link = dir.path("ttySC1");
  symlink("/nonexistent", link.c_str());  // an old link is replaced
  SimProcess sim({"--link", link});
  EXPECT_EQ(std::filesystem::read_symlink(link), sim.pty_path());
  const int status = sim.stop(GetParam());
  ASSERT_TRUE(WIFEXITED(status)) << describe_status(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // lstat looks at the link itself; stat would follow it and fail on a vanished pty even with the
  // link still there.
  struct stat info = {};
  EXPECT_NE(lstat(link.c_str(), &info), 0) << "link left behind";
  const std::string log = sim.log();
  const std::string last = " ev stop\n";
  // With a log shorter than this line the subtraction below would wrap and substr would throw.
  ASSERT_GE(log.size(), last.size()) << log;
  EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
}

INSTANTIATE_TEST_SUITE_P(Sim, StopSignals, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &info) {
                           return std::string(info.param == SIGINT ? "Int"
                                                                   : "Term");
                         });

TEST(Sim, StopsWhileNobodyHasThePortOpen) {
  SimProcess sim;
  // Closing before the simulator has seen the port open could leave no hangup to wait for.
  sim.wait_for_log("ev open");
  sim.close_port();
  ASSERT_NE(sim.wait_for_log("ev hangup").find("ev hangup"), std::string::npos);
  const int status = sim.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << describe_status(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelmor::test
