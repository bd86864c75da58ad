// tools/demo.sh in a terminal of its own, as a user runs it: Ctrl-C (the
// terminal's interrupt character, which signals the whole foreground process
// group) at any moment ends it quietly with status 0. The demo's build folder
// is the one the demo_build fixture set up, so that each run's set-up is the
// quick check that nothing needs building.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kInterrupt = '\x03';  // Ctrl-C
constexpr char kDemoLine[] = "demo: simulated probe on ";
// Bounds the waits only, so that a demo that polls on fails instead of
// hanging the suite.
constexpr auto kStartBound = 60s;
constexpr auto kEndBound = 20s;

// The demo on a pty of its own, as its controlling terminal.
class DemoRun {
 public:
  DemoRun() {
    pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("KELMOR_SKIP_DEPS", "1", 1);
      setenv("KELMOR_DEMO_BUILD_DIR", KELMOR_DEMO_BUILD_DIR, 1);
      execl(KELMOR_DEMO, KELMOR_DEMO, static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  // A demo that went on gets SIGTERM first, so that its clean-up ends the
  // simulator, which runs in a session of its own.
  ~DemoRun() {
    if (!status_ && pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!wait_exit(kEndBound)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (terminal_ >= 0) {
      close(terminal_);
    }
  }
  DemoRun(const DemoRun &) = delete;
  DemoRun &operator=(const DemoRun &) = delete;

  bool started() const { return pid_ > 0; }
  // Reads the terminal until text has appeared, the demo ended, or the
  // bound ran out.
  bool wait_for(const std::string &text, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (output_.find(text) == std::string::npos) {
      if (Clock::now() > deadline || !read_some(10ms)) {
        return false;
      }
    }
    return true;
  }
  void press_ctrl_c() const {
    const ssize_t written = write(terminal_, &kInterrupt, 1);
    EXPECT_EQ(written, 1);
  }
  // The wait status, or nothing when the demo did not end within the bound.
  std::optional<int> wait_exit(Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (!status_ && Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else {
        read_some(10ms);
      }
    }
    while (status_ && read_some(0ms)) {
    }
    return status_;
  }
  const std::string &output() const { return output_; }

 private:
  // False once the terminal has nothing more to give (its last holder gone).
  bool read_some(std::chrono::milliseconds wait) {
    const int got = kelmor::test::append_available(terminal_, wait, output_);
    return got > 0 || (got == 0 && !status_);
  }

  int terminal_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
};

struct Moment {
  const char *name;
  bool after_demo_line;  // else counted from the start
  std::chrono::milliseconds delay;
  const char *shown;  // what the console shows first, if anything
};

void PrintTo(const Moment &m, std::ostream *out) { *out << m.name; }

class DemoInterrupt : public testing::TestWithParam<Moment> {};

TEST_P(DemoInterrupt, EndsQuietlyWithStatusZero) {
  DemoRun demo;
  ASSERT_TRUE(demo.started());
  if (GetParam().after_demo_line) {
    ASSERT_TRUE(demo.wait_for(kDemoLine, kStartBound)) << demo.output();
  }
  // A busy machine may take longer to the first reading: it is waited for,
  // not timed.
  if (*GetParam().shown != '\0') {
    ASSERT_TRUE(demo.wait_for(GetParam().shown, kStartBound)) << demo.output();
  }
  std::this_thread::sleep_for(GetParam().delay);
  demo.press_ctrl_c();
  const std::optional<int> status = demo.wait_exit(kEndBound);
  ASSERT_TRUE(status) << "the demo went on after Ctrl-C:\n" << demo.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "status " << *status << "\n"
      << demo.output();
  // The terminal shows each line end as "\r\r\n".
  if (*GetParam().shown != '\0') {
    for (const char *line : {GetParam().shown, "Handler:Program stop"}) {
      EXPECT_NE(demo.output().find(line), std::string::npos) << demo.output();
    }
  }
  for (const char *noise :
       {"usage:", "board-sandbox:", "did not start", "serial device lost"}) {
    EXPECT_EQ(demo.output().find(noise), std::string::npos) << noise << " in:\n"
                                                            << demo.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoInterrupt,
    testing::Values(Moment{"in_the_set_up", false, 300ms, ""},
                    Moment{"at_the_demo_line", true, 0ms, ""},
                    Moment{"two_ms_after_it", true, 2ms, ""},
                    Moment{"ten_ms_after_it", true, 10ms, ""},
                    Moment{"fifty_ms_after_it", true, 50ms, ""},
                    Moment{"while_the_sandbox_starts", true, 350ms, ""},
                    Moment{"after_the_first_readings", true, 0ms,
                           "temperature= 23.5 "}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
