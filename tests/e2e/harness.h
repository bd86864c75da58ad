// Harness for tests of the whole program as installed: kelmor-sim plays the
// probe on a pty, and kelmor-poll runs unchanged in the board sandbox
// (tools/board-sandbox) with "/dev/ttySC1" bound to that pty.
//
//   kelmor::e2e::Simulator sim({"--addr", "251"});
//   kelmor::e2e::Poller poller({sim.pty()});
//   poller.wait_for_output("set addr to 252\r\n");
//   int status = poller.interrupt();          // SIGINT, then the wait status
//   sim.wait_for_hangup();                    // the port was closed
//   auto frames = received_frames(sim.log());  // requests, in order
//
// Every wait is bounded: it returns what it has when the time is up instead
// of hanging, so tests fail rather than stall. Programs come from the stage
// that the e2e_stage fixture installs (`cmake --install` into
// <build>/stage); in a cross build they run through the emulator.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_log_lines.h"
#include "sim_process.h"

namespace kelmor::e2e {

using test::Bytes;
using Millis = std::chrono::milliseconds;

inline constexpr Millis kDefaultWait = std::chrono::seconds(15);

// What the program prints on a Raspbian board whose port opens.
inline constexpr char kStartup[] =
    "set wiringPi lib success  !!! \r\n"
    "Current environment: Raspbian\r\n"
    "set uart success  !!! \r\n"
    "set uart success  !!! \r\n";
// What the interrupt handler prints last.
inline constexpr char kStopLine[] = "\r\nHandler:Program stop\r\n";

// The console lines of one polling cycle: the address read, the temperature
// as printed, set_errors "set addr error" lines, the echoed new address.
std::string cycle_text(int address, const std::string &temperature, int echoed,
                       int set_errors = 0);

// The three requests the program sends, CRC included.
Bytes address_query();
Bytes temperature_read(uint8_t address);
Bytes address_write(uint8_t address, uint8_t next);

// A program installed in the stage ("kelmor-poll", "kelmor-sim").
std::string installed(const std::string &program);
// Empty when the board sandbox works here, else why not (bubblewrap or user
// namespaces missing); tests GTEST_SKIP with it. Checked once per process.
const std::string &sandbox_unavailable();

// Base of the tests that run the program in the board sandbox: each is
// skipped, with the reason, where the sandbox is unavailable.
template <typename Base = ::testing::Test>
class InSandbox : public Base {
 protected:
  void SetUp() override {
    if (!sandbox_unavailable().empty()) {
      GTEST_SKIP() << "board sandbox unavailable: " << sandbox_unavailable();
    }
  }
};
using SandboxTest = InSandbox<>;
template <typename Param>
using SandboxParamTest = InSandbox<::testing::TestWithParam<Param>>;

using test::monotonic_us;
using test::parse_sim_log;
using test::SimLogLine;
using test::wire_us;
// The request frames the simulator received (its "rx" lines), in order.
std::vector<Bytes> received_frames(const std::vector<SimLogLine> &log);

// A command (its first word a path) in a process group of its own, its
// standard output captured (standard error too when asked). Destroying it
// kills the whole group, so nothing it started stays behind.
class Process {
 public:
  explicit Process(const std::vector<std::string> &command,
                   bool capture_stderr = false);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return child_.pid(); }
  const std::string &wait_for_output(const std::string &text,
                                     Millis wait = kDefaultWait) {
    return child_.wait_for_output(text, wait);
  }
  const std::string &output() const { return child_.output(); }
  // The wait status once it ended (remembered), -1 while it runs.
  int wait_exit(Millis wait = kDefaultWait);

 private:
  test::Child child_;
  int status_ = -1;
};

// kelmor-sim with its options, logging into a private folder (and, with
// pin_reports, taking pin reports on a socket there). Ends with SIGTERM when
// destroyed.
class Simulator {
 public:
  explicit Simulator(const std::vector<std::string> &options = {},
                     bool pin_reports = false);
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  const std::string &pty() const { return pty_; }
  // The socket for the master's pin reports; empty without them.
  const std::string &pins() const { return pins_; }
  pid_t pid() const { return process_->pid(); }
  std::vector<SimLogLine> log() const;
  std::string log_text() const;
  // Waits until done(log) holds; returns whether it did.
  bool wait_for_log(
      const std::function<bool(const std::vector<SimLogLine> &)> &done,
      Millis wait = kDefaultWait) const;
  // Waits until the port was opened and every descriptor of it closed again.
  bool wait_for_hangup(Millis wait = kDefaultWait) const;
  // Sends signal unless it already ended; returns the wait status (-1: it
  // did not end in time).
  int stop(int signal = SIGTERM);

 private:
  test::TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string pty_;
  std::string pins_;
};

// An /etc/issue that is no file the program can read.
enum class BrokenIssue {
  none,
  folder,  // an empty folder
  fifo,    // a FIFO that nobody writes to
  // A Raspbian one that the program may not read: it runs as a normal user
  // then, as root would read it anyway.
  unreadable,
};

// The board the program finds in the sandbox.
struct Board {
  std::string tty;  // becomes /dev/ttySC1; empty: there is no /dev/ttySC1
  // The text of /etc/issue; unset: the sandbox's Raspbian one.
  std::optional<std::string> issue;
  bool no_issue = false;                         // no /etc/issue at all
  BrokenIssue broken_issue = BrokenIssue::none;  // instead of issue
  std::string pins{};  // where the pin writes are reported; empty: nowhere
  // The device tree's model; unset: none, as on a PC.
  std::optional<std::string> model{};
  // The program runs as a normal user (uid 1000) when the tests run as
  // root, as a service's dynamic user does; the tty must let that user in.
  bool normal_user = false;
  // Words that start the program inside the sandbox, the program and its
  // arguments after them: a shell that closes a descriptor, env that ignores
  // a signal. Empty: the program is started as it is.
  std::vector<std::string> launcher{};
};

// What the program is doing, from the system call it is blocked in.
enum class Activity { running, reading, opening, sleeping, halted, other };

// The installed kelmor-poll with args in the board sandbox, its standard
// output (with standard error, when asked) captured byte for byte. Killed
// with everything below it when destroyed.
class Poller {
 public:
  explicit Poller(const Board &board, const std::vector<std::string> &args = {},
                  bool capture_stderr = false);
  Poller(const Poller &) = delete;
  Poller &operator=(const Poller &) = delete;

  // Reads output until text appears; returns all output so far.
  const std::string &wait_for_output(const std::string &text,
                                     Millis wait = kDefaultWait) {
    return process_->wait_for_output(text, wait);
  }
  const std::string &output() const { return process_->output(); }
  // The sandbox process, which hands signals on to the program.
  pid_t sandbox_pid() const { return process_->pid(); }
  // kelmor-poll itself below the sandbox; -1 when it did not show up.
  pid_t program_pid(Millis wait = kDefaultWait);
  Activity activity();
  bool wait_for_activity(Activity wanted, Millis wait = kDefaultWait);
  // SIGINT to the sandbox; returns the wait status (-1: still running).
  int interrupt(Millis wait = kDefaultWait);
  int wait_exit(Millis wait = kDefaultWait) {
    return process_->wait_exit(wait);
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<Process> process_;
  pid_t program_ = -1;
};

// Takes the pin reports of the GPIO stand-in (Board::pins), as the
// simulator's bus would, without the bus; a normal user's program's too.
class PinReports {
 public:
  PinReports();
  ~PinReports();
  PinReports(const PinReports &) = delete;
  PinReports &operator=(const PinReports &) = delete;

  const std::string &path() const { return path_; }
  // The reports that came so far, as "PIN LEVEL" without their times.
  std::vector<std::string> received() const;
  // The last count of them, all when fewer came.
  std::vector<std::string> last(std::size_t count) const;

 private:
  test::TempDir dir_;
  std::string path_ = dir_.path("pins");
  int socket_ = -1;
};

// BCM 27's last reports when the stop's pin step runs after a request: that
// request's low and high, then the stop's high.
inline const std::vector<std::string> kStoppedPins{"27 0", "27 1", "27 1"};

// A board whose /dev/ttySC1 is sim's pty and whose pin writes go to pins.
Board board_with_pins(const Simulator &sim, const PinReports &pins);

// Waits until done() holds, polling; returns whether it did.
bool wait_until(const std::function<bool()> &done, Millis wait = kDefaultWait);

}  // namespace kelmor::e2e
