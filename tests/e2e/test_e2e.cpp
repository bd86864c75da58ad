// The installed kelmor-poll, unchanged, in the board sandbox against the
// installed kelmor-sim: console bytes, the frames on the bus, faults, the
// stop on SIGINT from every state, and start-ups that go wrong.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>

#include "harness.h"

namespace kelmor::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kDebianIssue[] = "Debian GNU/Linux 12 \\n \\l\n\n";
constexpr char kUnrecognised[] = "Device read failed or unrecognized!!!\r\n";
constexpr char kWiringPiStarted[] = "set wiringPi lib success  !!! \r\n";

void skip_without_sandbox() {
  if (!sandbox_unavailable().empty()) {
    GTEST_SKIP() << "board sandbox unavailable: " << sandbox_unavailable();
  }
}

template <typename Param>
class SandboxTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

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

// A silent answer is left out: it costs ten seconds of read time-out for
// every missing byte, and is covered by the stop tests instead. An exception
// answer is five bytes short of seven, so it costs twenty.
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
     60s},
    {"trickling_answers_read",
     {"--byte-gap-ms", "40"},
     {},
     cycle_text(1, "23.5", 2) + cycle_text(2, "23.5", 3),
     {kQuery, T(1), W(1, 2), kQuery, T(2), W(2, 3)},
     "trickle"},
};

void PrintTo(const CyclesCase &c, std::ostream *out) { *out << c.name; }

class Cycles : public SandboxTest<CyclesCase> {};

TEST_P(Cycles, ConsoleAndFramesInStep) {
  const CyclesCase &c = GetParam();
  Simulator sim(c.sim_options);
  Poller poller(Board{sim.pty(), std::nullopt, false}, c.args);
  const std::string expected = kStartup + c.cycles;

  poller.wait_for_output(expected, c.wait);
  ASSERT_EQ(poller.output(), expected);
  ASSERT_TRUE(poller.wait_for_activity(Activity::sleeping));
  const int status = poller.interrupt();

  EXPECT_TRUE(exited_with(status, 0)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), expected + kStopLine);
  EXPECT_TRUE(sim.wait_for_hangup()) << sim.log_text();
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

class Stop : public SandboxTest<StopCase> {};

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

// ---- A board without its serial device --------------------------------------

class NoSerialDevice : public ::testing::Test {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

TEST_F(NoSerialDevice, ReportsAndExitsOne) {
  Poller poller(Board{});
  const int status = poller.wait_exit();

  EXPECT_TRUE(exited_with(status, 1)) << test::describe_status(status);
  EXPECT_EQ(poller.output(), std::string(kWiringPiStarted) +
                                 "Current environment: Raspbian\r\n"
                                 "set uart failed\t!!! \r\n"
                                 "/dev/ttySC1: No such file or directory\r\n");
}

}  // namespace
}  // namespace kelmor::e2e
