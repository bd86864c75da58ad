// The installed kelmor-poll, unchanged, in the board sandbox against the
// installed kelmor-sim: console bytes, the frames on the bus, faults, the
// stop on SIGINT from every state, and start-ups that go wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>

#include "harness.h"
#include "proc_info.h"
#include "target_command.h"

namespace kelmor::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kDebianIssue[] = "Debian GNU/Linux 12 \\n \\l\n\n";
constexpr char kUnrecognised[] = "Device read failed or unrecognized!!!\r\n";
constexpr char kWiringPiStarted[] = "set wiringPi lib success  !!! \r\n";
// The sandbox has no GPIO chip: the stand-in says so once on stderr.
constexpr char kSimulatedPins[] =
    "kelmor-poll: no Raspberry Pi GPIO chip here: the direction pins are "
    "simulated\n";

bool exited_with(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool has_tx(const std::vector<SimLogLine> &log, const std::string &mark) {
  return std::any_of(log.begin(), log.end(), [&](const SimLogLine &line) {
    return line.direction == "tx" && line.what.find(mark) != std::string::npos;
  });
}

// The request received last before each tx line that has mark.
std::vector<Bytes> requests_before_tx(const std::vector<SimLogLine> &log,
                                      const std::string &mark) {
  std::vector<Bytes> requests;
  Bytes last;
  for (const SimLogLine &line : log) {
    if (line.direction == "rx") {
      last = line.bytes;
    } else if (line.direction == "tx" &&
               line.what.find(mark) != std::string::npos) {
      requests.push_back(last);
    }
  }
  return requests;
}

// Runs the poller on board until the console shows cycles after start-up,
// then interrupts it in its two-second wait: it stops with status 0, its
// console intact, the port closed.
void run_cycles(const Simulator &sim, const Board &board,
                const std::vector<std::string> &args, const std::string &cycles,
                Millis wait = kDefaultWait) {
  Poller poller(board, args);
  const std::string expected = kStartup + cycles;

  poller.wait_for_output(expected, wait);
  ASSERT_EQ(poller.output(), expected) << sim.log_text();
  ASSERT_TRUE(poller.wait_for_activity(Activity::sleeping));
  const int status = poller.interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), expected + kStopLine);
  EXPECT_TRUE(sim.wait_for_hangup()) << sim.log_text();
}

// ---- Whole cycles, healthy and with faulty answers ----------------------

struct CyclesCase {
  const char *name;
  std::vector<std::string> sim_options;
  std::vector<std::string> args;
  std::string cycles;         // console after start-up
  std::vector<Bytes> frames;  // every request, in order
  std::string fault;          // text of the simulator's faulty answers
  Millis wait = kDefaultWait;
  // The request whose answer the fault spoils or trails, if the case says.
  std::optional<Bytes> fault_after = std::nullopt;
};

const Bytes kQuery = address_query();
const auto T = temperature_read;
const auto W = address_write;

// A silent answer is left out: it costs ten seconds of read time-out, and is
// covered by the stop and retry tests instead. An exception answer is five
// bytes short of seven, so it costs ten too.
const CyclesCase kCycles[] = {
    {"healthy",
     {},
     {},
     cycle_text(1, "23.5", 2) + cycle_text(2, "23.5", 3),
     // The first three written out byte by byte, as a probe would see them.
     {{0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7},
      {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A},
      {0x01, 0x06, 0x00, 0x0F, 0x00, 0x02, 0x38, 0x08},
      kQuery,
      T(2),
      W(2, 3)},
     ""},
    {"arguments_ignored",
     {},
     {"--help", "-x", "/dev/ttyUSB0", "9600"},
     cycle_text(1, "23.5", 2),
     {kQuery, T(1), W(1, 2)},
     ""},
    {"address_walk_wraps_to_1",
     {"--addr", "252", "--temp-raw", "0"},
     {},
     cycle_text(252, "-50.0", 253) + cycle_text(253, "-50.0", 1) +
         cycle_text(1, "-50.0", 2),
     {kQuery, T(252), W(252, 253), kQuery, T(253), W(253, 1), kQuery, T(1),
      W(1, 2)},
     ""},
    // Every third answer corrupt: the write (error line, pause, again), the
    // temperature (again at once), the query (pause, again), the write.
    {"corrupt_answers_retried",
     {"--corrupt-every", "3", "--temp-raw", "1000"},
     {},
     cycle_text(1, "50.0", 2, 1) + cycle_text(2, "50.0", 3) +
         cycle_text(3, "50.0", 4, 1),
     {kQuery, T(1), W(1, 2), W(1, 2), kQuery, T(2), T(2), W(2, 3), kQuery,
      kQuery, T(3), W(3, 4), W(3, 4)},
     "corrupt"},
    // A stray byte after each write's echo must not put later answers out of
    // step.
    {"stale_byte_discarded",
     {"--stale-every", "3"},
     {},
     cycle_text(1, "23.5", 2) + cycle_text(2, "23.5", 3),
     {kQuery, T(1), W(1, 2), kQuery, T(2), W(2, 3)},
     "stale"},
    // The fifth answer, the second temperature, trails a stray byte: the
    // write that follows waits out the frame gap and discards it.
    {"stale_byte_after_temperature_discarded",
     {"--stale-every", "5", "--temp-raw", "987"},
     {},
     cycle_text(1, "48.7", 2) + cycle_text(2, "48.7", 3) +
         cycle_text(3, "48.7", 4),
     {kQuery, T(1), W(1, 2), kQuery, T(2), W(2, 3), kQuery, T(3), W(3, 4)},
     "stale",
     kDefaultWait,
     T(2)},
    {"exception_answer_retried",
     {"--exception-every", "4", "--temp-raw", "512"},
     {},
     cycle_text(1, "1.2", 2) + cycle_text(2, "1.2", 3),
     {kQuery, T(1), W(1, 2), kQuery, kQuery, T(2), W(2, 3)},
     "exception 4 injected",
     45s},
    {"trickling_answers_read",
     {"--byte-gap-ms", "40"},
     {},
     cycle_text(1, "23.5", 2) + cycle_text(2, "23.5", 3),
     {kQuery, T(1), W(1, 2), kQuery, T(2), W(2, 3)},
     "trickle"},
};

void PrintTo(const CyclesCase &c, std::ostream *out) { *out << c.name; }

class Cycles : public SandboxParamTest<CyclesCase> {};

TEST_P(Cycles, ConsoleAndFramesInStep) {
  const CyclesCase &c = GetParam();
  Simulator sim(c.sim_options);
  ASSERT_NO_FATAL_FAILURE(run_cycles(sim, Board{sim.pty(), std::nullopt, false},
                                     c.args, c.cycles, c.wait));
  const std::vector<SimLogLine> log = sim.log();
  EXPECT_EQ(received_frames(log), c.frames) << sim.log_text();
  if (!c.fault.empty()) {
    EXPECT_TRUE(has_tx(log, c.fault)) << sim.log_text();
  }
  if (c.fault_after) {
    EXPECT_EQ(requests_before_tx(log, c.fault),
              std::vector<Bytes>{*c.fault_after})
        << sim.log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(E2e, Cycles, ::testing::ValuesIn(kCycles),
                         [](const auto &info) { return info.param.name; });

// ---- SIGINT from every state ----------------------------------------------

struct StopCase {
  const char *name;
  std::vector<std::string> sim_options;
  Board board;  // tty filled in with the simulator's
  std::string before_stop;
  // Holds once the program is where the case wants to interrupt it.
  std::function<bool(const std::vector<SimLogLine> &)> ready;
  Activity activity;
  bool port_opened;
};

bool anything(const std::vector<SimLogLine> & /*log*/) { return true; }

bool answer_left_out(const std::vector<SimLogLine> &log) {
  return !log.empty() && log.back().what == "silent";
}

// The program has read at least two corrupt answers and, the last one having
// gone out well before, sits in the pause that follows it.
bool in_retry_pause(const std::vector<SimLogLine> &log) {
  const auto corrupt =
      std::count_if(log.begin(), log.end(), [](const SimLogLine &line) {
        return line.what.find("corrupt") != std::string::npos;
      });
  constexpr int64_t kWellAfterAnswer = 50000;
  return corrupt >= 2 && log.back().direction == "tx" &&
         monotonic_us() - log.back().time_us > kWellAfterAnswer;
}

const StopCase kStops[] = {
    {"unrecognised_board_halt",
     {},
     {"", kDebianIssue, false},
     std::string(kWiringPiStarted) + "Current environment: Debian\r\n" +
         kUnrecognised,
     anything,
     Activity::halted,
     false},
    {"missing_issue_halt",
     {},
     {"", std::nullopt, true},
     std::string(kWiringPiStarted) + "Current environment: " + kUnrecognised,
     anything,
     Activity::halted,
     false},
    {"blocked_read",
     {"--silent-every", "1"},
     {},
     kStartup,
     answer_left_out,
     Activity::reading,
     true},
    {"retry_pause",
     {"--corrupt-every", "1"},
     {},
     kStartup,
     in_retry_pause,
     Activity::sleeping,
     true},
    {"two_second_wait",
     {},
     {},
     kStartup + cycle_text(1, "23.5", 2),
     anything,
     Activity::sleeping,
     true},
};

void PrintTo(const StopCase &c, std::ostream *out) { *out << c.name; }

class Stop : public SandboxParamTest<StopCase> {};

TEST_P(Stop, StopLineLastStatusZeroPortClosed) {
  const StopCase &c = GetParam();
  Simulator sim(c.sim_options);
  Board board = c.board;
  board.tty = sim.pty();
  Poller poller(board);

  poller.wait_for_output(c.before_stop);
  ASSERT_EQ(poller.output(), c.before_stop);
  ASSERT_TRUE(sim.wait_for_log(c.ready)) << sim.log_text();
  ASSERT_TRUE(poller.wait_for_activity(c.activity));
  const int status = poller.interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  // Every line printed before the stop is there whole, and nothing after.
  EXPECT_EQ(poller.output(), c.before_stop + kStopLine);
  if (c.port_opened) {
    EXPECT_TRUE(sim.wait_for_hangup()) << sim.log_text();
  } else {
    EXPECT_TRUE(sim.log().size() == 1) << "the port was touched:\n"
                                       << sim.log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(E2e, Stop, ::testing::ValuesIn(kStops),
                         [](const auto &info) { return info.param.name; });

class Frames : public SandboxTest {};

struct SignalCase {
  const char *name;
  int signo;
};

void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.name; }

class Stopping : public SandboxParamTest<SignalCase> {};

// The signal of kill and of service managers, and the hang-up of a closed
// terminal or ssh session, stop it the same way as Ctrl-C: the stop line,
// status 0, the port closed, and BCM 27 driven high (to receive) once more
// after the last request's low and high.
TEST_P(Stopping, StopsItLikeCtrlCWithTheBusListening) {
  Simulator sim;
  PinReports pins;
  Poller poller(board_with_pins(sim, pins));
  const std::string first = kStartup + cycle_text(1, "23.5", 2);
  ASSERT_EQ(poller.wait_for_output(first), first);
  ASSERT_TRUE(poller.wait_for_activity(Activity::sleeping));
  ASSERT_EQ(kill(poller.sandbox_pid(), GetParam().signo), 0);
  const int status = poller.wait_exit();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), first + kStopLine);
  EXPECT_TRUE(sim.wait_for_hangup()) << sim.log_text();
  EXPECT_EQ(pins.last(kStoppedPins.size()), kStoppedPins);
}

INSTANTIATE_TEST_SUITE_P(E2e, Stopping,
                         ::testing::Values(SignalCase{"sigterm", SIGTERM},
                                           SignalCase{"sighup", SIGHUP}),
                         [](const auto &info) { return info.param.name; });

class EarlyStop : public SandboxTest {};

// A stop that comes before the handler is in place, here a SIGTERM pending
// at exec with the signal blocked (perl blocks it, raises it and execs the
// program; the mask and the pending signal both survive execve), is neither
// lost nor left to the default action: it runs the stop path as soon as the
// handler is there, before anything is opened or driven. Lifting the mask
// matters too: one inherited from the parent would leave the program
// unstoppable by it.
TEST_F(EarlyStop, ASigtermPendingAtStartRunsTheStopPath) {
  Simulator sim;
  PinReports pins;
  Board board = board_with_pins(sim, pins);
  board.launcher = {"/usr/bin/perl", "-MPOSIX", "-e",
                    "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)) or "
                    "die; kill 'TERM', $$; exec @ARGV or die \"exec: $!\"",
                    "--"};
  Poller poller(board);
  const int status = poller.wait_exit();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), kStopLine);
  EXPECT_EQ(pins.received(), std::vector<std::string>{});
  EXPECT_TRUE(sim.log().size() == 1) << "the port was touched:\n"
                                     << sim.log_text();
}

class IgnoredAtStart : public SandboxParamTest<SignalCase> {};

// Started with the hang-up ignored (nohup), it is meant to outlive the
// terminal; started with SIGPIPE ignored (as systemd starts a service), an
// output that went away costs the output, not the polling. The signal, sent
// to the program itself, changes nothing, and Ctrl-C still stops it.
TEST_P(IgnoredAtStart, ItStaysIgnored) {
  Simulator sim;
  Board board;
  board.tty = sim.pty();
  board.launcher = {"/usr/bin/env",
                    std::string("--ignore-signal=") + GetParam().name};
  Poller poller(board);
  const std::string first = kStartup + cycle_text(1, "23.5", 2);
  ASSERT_EQ(poller.wait_for_output(first), first);
  ASSERT_TRUE(poller.wait_for_activity(Activity::sleeping));
  ASSERT_EQ(kill(poller.program_pid(), GetParam().signo), 0);
  const std::string second = first + cycle_text(2, "23.5", 3);
  ASSERT_EQ(poller.wait_for_output(second), second);
  ASSERT_TRUE(poller.wait_for_activity(Activity::sleeping));
  const int status = poller.interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), second + kStopLine);
}

INSTANTIATE_TEST_SUITE_P(E2e, IgnoredAtStart,
                         ::testing::Values(SignalCase{"HUP", SIGHUP},
                                           SignalCase{"PIPE", SIGPIPE}),
                         [](const auto &info) { return info.param.name; });

// ---- Standard descriptors closed at start -----------------------------------

struct ClosedCase {
  const char *name;
  const char *redirections;  // of the shell that starts the program
  std::string output;        // standard output and error, as the test sees
};

void PrintTo(const ClosedCase &c, std::ostream *out) { *out << c.name; }

class ClosedDescriptors : public SandboxParamTest<ClosedCase> {};

// Started with standard descriptors closed (">&-", as some service managers
// and scripts do), the port must not become one of them: no console line may
// reach the bus. The probe sees only the requests of two whole cycles, the
// address walk included.
TEST_P(ClosedDescriptors, NoConsoleLineReachesTheBusAndTheCyclesGoOn) {
  Simulator sim;
  Board board;
  board.tty = sim.pty();
  board.launcher = {"/bin/sh", "-c",
                    std::string("exec \"$@\" ") + GetParam().redirections,
                    "sh"};
  Poller poller(board, {}, true);
  const std::vector<Bytes> two_cycles{kQuery, T(1), W(1, 2),
                                      kQuery, T(2), W(2, 3)};
  sim.wait_for_log([&](const std::vector<SimLogLine> &log) {
    return received_frames(log).size() >= two_cycles.size();
  });
  ASSERT_TRUE(poller.wait_for_activity(Activity::sleeping));
  const int status = poller.interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(received_frames(sim.log()), two_cycles) << sim.log_text();
  EXPECT_EQ(poller.output(), GetParam().output);
  EXPECT_TRUE(sim.wait_for_hangup()) << sim.log_text();
}

INSTANTIATE_TEST_SUITE_P(
    E2e, ClosedDescriptors,
    ::testing::Values(
        // Standard error is still the test's: the stand-in's line.
        ClosedCase{"stdout", ">&-", kSimulatedPins},
        ClosedCase{"all_three", "<&- >&- 2>&-", ""}),
    [](const auto &info) { return info.param.name; });

// ---- Two pollers on one bus ------------------------------------------------

class TwoPollers : public SandboxTest {};

// Two masters on one RS-485 bus corrupt each other's frames: a second poller
// on the port says it is in use and ends with status 1, and the first polls
// on. The second drives no pin: BCM 27 set high, even for a moment, would
// cut the first one's request on the wire, so its pin reports go to a
// listener of their own, which must get none. Once the first has stopped,
// the port is free again. As normal users (the service's case), the port's
// exclusive mode refuses the second open; as root, the lock does.
TEST_F(TwoPollers, TheSecondSaysThePortIsInUseAndTheFirstPollsOn) {
  Simulator sim;
  ASSERT_EQ(chmod(sim.pty().c_str(), 0666), 0);
  Board board;
  board.tty = sim.pty();
  // A file of the test's, which a normal user may read.
  board.issue = "Raspbian GNU/Linux 11 \\n \\l\n\n";
  board.normal_user = true;
  Poller first(board);
  const std::string one = kStartup + cycle_text(1, "23.5", 2);
  ASSERT_EQ(first.wait_for_output(one), one);

  PinReports second_pins;
  Board second_board = board;
  second_board.pins = second_pins.path();
  Poller second(second_board);
  const int refused = second.wait_exit();
  EXPECT_TRUE(exited_with(refused, 1)) << test::describe_status(refused);
  EXPECT_EQ(second.output(), std::string(kWiringPiStarted) +
                                 "Current environment: Raspbian\r\n"
                                 "set uart failed\t!!! \r\n"
                                 "/dev/ttySC1: in use by another program\r\n");
  EXPECT_EQ(second_pins.received(), std::vector<std::string>{});

  const std::string two = one + cycle_text(2, "23.5", 3);
  ASSERT_EQ(first.wait_for_output(two), two);
  ASSERT_TRUE(first.wait_for_activity(Activity::sleeping));
  const int stopped = first.interrupt();
  EXPECT_TRUE(exited_with(stopped, 0)) << test::describe_status(stopped);
  EXPECT_EQ(first.output(), two + kStopLine);
  EXPECT_EQ(received_frames(sim.log()),
            (std::vector<Bytes>{kQuery, T(1), W(1, 2), kQuery, T(2), W(2, 3)}))
      << sim.log_text();

  Poller third(board);
  const std::string after = kStartup + cycle_text(3, "23.5", 4);
  EXPECT_EQ(third.wait_for_output(after), after);
}

// ---- Frames on the wire -----------------------------------------------------

// The program's writes to the serial port and its pin reports, from strace's
// log: "SECONDS write(FD, "...", N) = N" and "SECONDS sendto(FD, "27 1 ...\n",
// ...)", in order.
struct TracedCall {
  double seconds;
  int serial_bytes;  // a serial write's size, else -1
  std::string pin;   // a pin report's "27 1", else empty
};

std::vector<TracedCall> traced_calls(const std::string &strace_log) {
  std::vector<TracedCall> calls;
  std::istringstream lines(strace_log);
  for (std::string line; std::getline(lines, line);) {
    double seconds = 0;
    int fd = -1;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%lf write(%d,%n", &seconds, &fd,
                    &consumed) == 2 &&
        fd > 2) {
      const auto comma = line.rfind(", ");
      calls.push_back({seconds, std::atoi(line.c_str() + comma + 2), ""});
    } else if (std::sscanf(line.c_str(), "%lf sendto(%d, \"%n", &seconds, &fd,
                           &consumed) == 2 &&
               consumed > 0) {
      calls.push_back({seconds, -1, line.substr(consumed, 4)});
    }
  }
  return calls;
}

// A request written a byte at a time can be split on a real wire, where a
// gap of 1.5 characters ends a frame: each one must go out in one write. On
// a pty, which cannot tell when its transmitter is empty, BCM 27 goes back
// to receive the request's wire time and a character after it (9.375 ms).
TEST_F(Frames, EachRequestIsOneWriteOfEightBytesAndThePinFollowsItsWireTime) {
  if (std::string(KELMOR_STRACE).empty() || !test::target_emulator().empty()) {
    GTEST_SKIP() << "needs strace and a native build";
  }
  Simulator sim({"--baud", "9600"}, true);
  Board board;
  board.tty = sim.pty();
  board.pins = sim.pins();
  Poller poller(board);
  ASSERT_EQ(poller.wait_for_output(kStartup), kStartup);
  const pid_t program = poller.program_pid();
  ASSERT_GT(program, 0);
  test::TempDir dir;
  Process strace({KELMOR_STRACE, "-qq", "-ttt", "-e", "trace=write,sendto",
                  "-e", "signal=none", "-s", "8", "-o", dir.path("calls"), "-p",
                  std::to_string(program)});
  // Two whole cycles after strace has attached. A turn-round that strace
  // slows past the answer's start loses that answer on the wire-timed bus,
  // and its retry waits out a read time-out (10 s): the bound allows two.
  ASSERT_TRUE(sim.wait_for_log(
      [](const std::vector<SimLogLine> &log) {
        return received_frames(log).size() >= 9;
      },
      60s));
  poller.interrupt();
  strace.wait_exit();

  const std::string log = test::read_text(dir.path("calls"));
  const std::vector<TracedCall> calls = traced_calls(log);
  std::vector<double> releases_ms;
  for (std::size_t i = 0; i < calls.size(); i++) {
    if (calls[i].serial_bytes == -1) {
      continue;
    }
    EXPECT_EQ(calls[i].serial_bytes, 8) << log;
    const auto release =
        std::find_if(calls.begin() + static_cast<long>(i) + 1, calls.end(),
                     [](const TracedCall &c) { return c.pin == "27 1"; });
    if (release != calls.end()) {
      releases_ms.push_back((release->seconds - calls[i].seconds) * 1000);
    }
  }
  ASSERT_GE(releases_ms.size(), 3U) << log;
  // Never before the request has left the wire; the quickest within the
  // timed release and some wake-up delay.
  for (const double ms : releases_ms) {
    EXPECT_GE(ms, 8.8) << log;
  }
  EXPECT_LE(*std::min_element(releases_ms.begin(), releases_ms.end()), 11.5)
      << log;
}

// ---- Answers cut short by a read time-out ----------------------------------

struct CutCase {
  const char *name;
  std::vector<std::string> sim_options;
};

void PrintTo(const CutCase &c, std::ostream *out) { *out << c.name; }

class CutAnswers : public SandboxParamTest<CutCase> {};

// The first missing byte ends the exchange: the address query goes out again
// one read time-out (10 s with the stand-in) and the retry pause after the
// last, not one time-out for each missing byte.
TEST_P(CutAnswers, AreAskedAgainAfterOneReadTimeOut) {
  constexpr int64_t kReadTimeOutUs = 10000000;
  Simulator sim(GetParam().sim_options);
  Board board;
  board.tty = sim.pty();
  Poller poller(board);
  std::vector<int64_t> queries;
  ASSERT_TRUE(sim.wait_for_log(
      [&](const std::vector<SimLogLine> &log) {
        queries.clear();
        for (const SimLogLine &line : log) {
          if (line.direction == "rx" && line.bytes == kQuery) {
            queries.push_back(line.time_us);
          }
        }
        return queries.size() >= 2;
      },
      40s))
      << sim.log_text();
  EXPECT_GE(queries[1] - queries[0], kReadTimeOutUs) << sim.log_text();
  EXPECT_LT(queries[1] - queries[0], 2 * kReadTimeOutUs) << sim.log_text();
  const int status = poller.interrupt();
  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), kStartup + std::string(kStopLine));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, CutAnswers,
    ::testing::Values(CutCase{"silent_probe", {"--silent-every", "1"}},
                      CutCase{"exception_answer", {"--exception-every", "1"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Answers later than the read time-out ---------------------------------

class LateAnswers : public SandboxTest {};

// A probe that answers the address query and write 4.2 s late and
// temperature reads 10.5 s late, each request on its own time: after the
// first read's answer was taken, the second's (01 03 02 02 DF) is still on
// its way, and it came in the next cycle's address query as addr= 223. The
// program listens it out before the write; the next cycle finds the
// address that the probe took.
TEST_F(LateAnswers, TheNextCycleFindsTheAddressTheProbeTook) {
  Simulator sim({"--answer-delay-ms", "4200", "--temp-delay-ms", "10500"});
  Poller poller(Board{sim.pty(), std::nullopt, false});
  const std::string expected =
      kStartup + cycle_text(1, "23.5", 2) + "addr= 2 \r\n";

  poller.wait_for_output(expected, 75s);
  EXPECT_EQ(poller.output(), expected) << sim.log_text();
  const std::vector<Bytes> frames = received_frames(sim.log());
  const std::vector<Bytes> first{kQuery, T(1), T(1), W(1, 2), kQuery};
  ASSERT_GE(frames.size(), first.size()) << sim.log_text();
  EXPECT_EQ(std::vector<Bytes>(frames.begin(), frames.begin() + 5), first)
      << sim.log_text();
  const int status = poller.interrupt();
  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
}

// ---- On a wire-timed bus that follows the direction pin ---------------------

constexpr int64_t kFrameGapUs = 4000;  // the poller's wait before a request

std::vector<int64_t> pin_went_low(const std::vector<SimLogLine> &log) {
  std::vector<int64_t> times;
  for (const SimLogLine &line : log) {
    if (line.direction == "ev" && line.what == "pin 27 low") {
      times.push_back(line.time_us);
    }
  }
  return times;
}

std::string lines_of(const std::vector<SimLogLine> &log,
                     const std::string &direction) {
  std::string found;
  for (const SimLogLine &line : log) {
    if (line.direction == direction) {
      found += std::to_string(line.time_us) + " " + line.what + "\n";
    }
  }
  return found;
}

class WireTimedBus : public SandboxTest {};

// The simulator cuts every request byte still on the wire when BCM 27 goes
// to receive, and drops every answer byte that comes while it transmits.
TEST_F(WireTimedBus, EveryCycleReadsWithNoByteCutOrLost) {
  // An emulated program's first exchanges also wait for its code to be
  // translated: its timing is not the target's.
  if (!test::target_emulator().empty()) {
    GTEST_SKIP() << "needs a native build: the timing is the program's own";
  }
  Simulator sim({"--baud", "9600"}, true);
  Board board;
  board.tty = sim.pty();
  board.pins = sim.pins();
  ASSERT_NO_FATAL_FAILURE(run_cycles(
      sim, board, {}, cycle_text(1, "23.5", 2) + cycle_text(2, "23.5", 3)));
  const std::vector<SimLogLine> log = sim.log();
  EXPECT_EQ(received_frames(log),
            (std::vector<Bytes>{kQuery, T(1), W(1, 2), kQuery, T(2), W(2, 3)}))
      << sim.log_text();
  EXPECT_EQ(lines_of(log, "cut"), "") << sim.log_text();
  EXPECT_EQ(lines_of(log, "lost"), "") << sim.log_text();

  // From one request to the next: the answer to the first is on the wire for
  // its 8 bytes, 3.5 characters of silence and 7 bytes (the pin's hold of 8
  // characters and one more ends within the silence), then the poller waits
  // its frame gap and sends again. Nothing can be quicker; the quickest of
  // the four such steps is within half that again.
  const std::vector<int64_t> lows = pin_went_low(log);
  ASSERT_EQ(lows.size(), 6U) << sim.log_text();
  const int64_t physical_us = kFrameGapUs + wire_us(8 + 3.5 + 7);
  std::vector<int64_t> steps;
  for (const std::size_t first : {0U, 1U, 3U, 4U}) {
    steps.push_back(lows[first + 1] - lows[first]);
    EXPECT_GE(steps.back(), physical_us) << sim.log_text();
  }
  EXPECT_LE(*std::min_element(steps.begin(), steps.end()),
            physical_us + physical_us / 2)
      << sim.log_text();
}

// ---- A board without its serial device --------------------------------------

class NoSerialDevice : public SandboxTest {};

TEST_F(NoSerialDevice, ReportsAndExitsOne) {
  Poller poller(Board{});
  const int status = poller.wait_exit();

  EXPECT_TRUE(exited_with(status, 1)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), std::string(kWiringPiStarted) +
                                 "Current environment: Raspbian\r\n"
                                 "set uart failed\t!!! \r\n"
                                 "/dev/ttySC1: No such file or directory\r\n");
}

// ---- A board without a GPIO chip --------------------------------------------

class NoGpioChip : public SandboxTest {};

// The sandbox's /dev has no /dev/gpiochip*: the pins are simulated, which
// standard error says once; standard output is that of a Pi.
TEST_F(NoGpioChip, SaysOnceOnStderrThatThePinsAreSimulated) {
  Simulator sim;
  Board board;
  board.tty = sim.pty();
  Poller poller(board, {}, true);
  const std::string first =
      kSimulatedPins + std::string(kStartup) + cycle_text(1, "23.5", 2);
  ASSERT_EQ(poller.wait_for_output(first), first);
  const int status = poller.interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), first + kStopLine);
}

// ---- Boards told by the device tree ---------------------------------------

class DeviceTreeModel : public SandboxTest {};

// 64-bit Raspberry Pi OS, and Debian on a Pi, name Debian in /etc/issue: the
// device tree's model tells the Pi, and everything goes on as on Raspbian.
TEST_F(DeviceTreeModel, DebianOnARaspberryPiPollsAsOnRaspbian) {
  Simulator sim;
  Board board;
  board.tty = sim.pty();
  board.issue = kDebianIssue;
  board.model = "Raspberry Pi 4 Model B Rev 1.4";
  Poller poller(board);
  std::string first = kStartup + cycle_text(1, "23.5", 2);
  first.replace(first.find("Raspbian"), 8, "Debian");
  ASSERT_EQ(poller.wait_for_output(first), first);
  const int status = poller.interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), first + kStopLine);
}

// Another board halts as before, and stderr says what was read.
TEST_F(DeviceTreeModel, AnotherBoardHaltsAndSaysWhatItReadOnStderr) {
  Board board;
  board.issue = kDebianIssue;
  board.model = "BeagleBone Black";
  Poller poller(board, {}, true);
  const std::string halted =
      kSimulatedPins + std::string(kWiringPiStarted) +
      "Current environment: Debian\r\n" + kUnrecognised +
      "kelmor-poll: unknown board: /etc/issue begins \"Debian\", device-tree "
      "model \"BeagleBone Black\"; expected \"Raspbian\" or a model beginning "
      "\"Raspberry Pi\"; waiting for Ctrl-C\n";
  ASSERT_EQ(poller.wait_for_output(halted), halted);
  ASSERT_TRUE(poller.wait_for_activity(Activity::halted));
  const int status = poller.interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), halted + kStopLine);
}

}  // namespace
}  // namespace kelmor::e2e
