// tools/demo.sh in a terminal of its own, as a user runs it: Ctrl-C (the
// terminal's interrupt character, which signals the whole foreground process
// group) at any moment ends it quietly with status 0, goes no further than
// the step it interrupted, and leaves the terminal's last line ended. The
// demo's build folder is the one the demo_build fixture set up, so that each
// run's set-up is the quick check that nothing needs building; a Ctrl-C
// during the build gets a fresh folder, and one during the installation an
// apt-get of tests/tools/fake-apt (only where the packages are missing does
// the demo run the real one).
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kInterrupt = '\x03';  // Ctrl-C
constexpr char kDemoLine[] = "demo: simulated probe on ";
// Bounds the waits only, so that a demo that polls on fails instead of
// hanging the suite.
constexpr auto kStartBound = 60s;
constexpr auto kEndBound = 20s;

// What the demo's set-up finds.
enum class SetUp {
  built,       // everything installed, the build folder up to date
  unbuilt,     // a build folder of its own, empty
  no_packages  // nothing installed: install-deps runs the fake apt-get
};

// The demo on a pty of its own, as its controlling terminal.
class DemoRun {
 public:
  DemoRun(SetUp set_up, const std::string &build_dir) {
    pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (set_up == SetUp::no_packages) {
        const std::string path =
            std::string(KELMOR_FAKE_APT) + ":" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
      } else {
        setenv("KELMOR_SKIP_DEPS", "1", 1);
      }
      setenv("KELMOR_DEMO_BUILD_DIR", build_dir.c_str(), 1);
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
  SetUp set_up;
  bool after_demo_line;  // else counted from the start
  // What comes first, if anything: a line on the terminal, or for the
  // build, once a file in the build folder (the Makefile, the configure's
  // last product).
  const char *shown;
  const char *made;
  std::chrono::milliseconds delay;
  bool in_the_set_up;  // so the demo's line must never come
};

void PrintTo(const Moment &m, std::ostream *out) { *out << m.name; }

bool wait_for_file(const std::string &path, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class DemoInterrupt : public testing::TestWithParam<Moment> {};

TEST_P(DemoInterrupt, EndsQuietlyWithStatusZero) {
  const Moment &moment = GetParam();
  const kelmor::test::TempDir fresh;
  const std::string build_dir = moment.set_up == SetUp::unbuilt
                                    ? fresh.path("build-demo")
                                    : KELMOR_DEMO_BUILD_DIR;
  DemoRun demo(moment.set_up, build_dir);
  ASSERT_TRUE(demo.started());
  if (moment.after_demo_line) {
    ASSERT_TRUE(demo.wait_for(kDemoLine, kStartBound)) << demo.output();
  }
  // A busy machine may take longer to the first reading: it is waited for,
  // not timed.
  if (*moment.shown != '\0') {
    ASSERT_TRUE(demo.wait_for(moment.shown, kStartBound)) << demo.output();
  }
  if (*moment.made != '\0') {
    ASSERT_TRUE(wait_for_file(build_dir + "/" + moment.made, kStartBound))
        << demo.output();
  }
  std::this_thread::sleep_for(moment.delay);
  demo.press_ctrl_c();
  const auto pressed = Clock::now();
  const std::optional<int> status = demo.wait_exit(kEndBound);
  ASSERT_TRUE(status) << "the demo went on after Ctrl-C:\n" << demo.output();
  RecordProperty(
      "ms_to_the_end",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                           Clock::now() - pressed)
                           .count()));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "status " << *status << "\n"
      << demo.output();
  // The terminal shows each line end as "\r\r\n", and the Ctrl-C as "^C".
  if (moment.after_demo_line && *moment.shown != '\0') {
    for (const char *line : {moment.shown, "Handler:Program stop"}) {
      EXPECT_NE(demo.output().find(line), std::string::npos) << demo.output();
    }
  }
  if (moment.in_the_set_up) {
    EXPECT_EQ(demo.output().find(kDemoLine), std::string::npos)
        << demo.output();
  }
  EXPECT_TRUE(!demo.output().empty() && demo.output().back() == '\n')
      << "the last line not ended:\n"
      << demo.output();
  for (const char *noise : {"usage:", "board-sandbox:", "did not start",
                            "serial device lost", "Interrupt", "went on"}) {
    EXPECT_EQ(demo.output().find(noise), std::string::npos) << noise << " in:\n"
                                                            << demo.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoInterrupt,
    testing::Values(
        Moment{"while_apt_gets_the_lists", SetUp::no_packages, false, "Get:1 ",
               "", 0ms, true},
        Moment{"while_dpkg_unpacks", SetUp::no_packages, false, "Unpacking ",
               "", 0ms, true},
        Moment{"during_the_build", SetUp::unbuilt, false, "", "Makefile", 300ms,
               true},
        Moment{"in_the_set_up", SetUp::built, false, "", "", 300ms, false},
        Moment{"at_the_demo_line", SetUp::built, true, "", "", 0ms, false},
        Moment{"two_ms_after_it", SetUp::built, true, "", "", 2ms, false},
        Moment{"ten_ms_after_it", SetUp::built, true, "", "", 10ms, false},
        Moment{"fifty_ms_after_it", SetUp::built, true, "", "", 50ms, false},
        Moment{"while_the_sandbox_starts", SetUp::built, true, "", "", 350ms,
               false},
        Moment{"after_the_first_readings", SetUp::built, true,
               "temperature= 23.5 ", "", 0ms, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
