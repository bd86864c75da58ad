// The installed kelmor-poll in the board sandbox against an independent
// Modbus RTU server, pymodbus' serial server playing the probe on a pty pair
// made by socat: the console shows the addresses and temperatures it serves,
// also when every answer comes after the poller has stopped waiting for it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "harness.h"

namespace kelmor::e2e {
namespace {

// socat joins two ptys: pymodbus serves on one, the poller uses the other.
// Each test has its own, so no late answer of an earlier test is left queued.
class PymodbusProbe {
 public:
  PymodbusProbe(int temp_raw, int address, int answer_delay_ms = 0,
                bool strict_unit = false)
      : socat_({KELMOR_SOCAT, "pty,raw,echo=0,link=" + server_tty(),
                "pty,raw,echo=0,link=" + tty()},
               true) {
    if (!wait_until([this] {
          return std::filesystem::exists(server_tty()) &&
                 std::filesystem::exists(tty());
        })) {
      throw std::runtime_error("socat made no pty pair: " + socat_.output());
    }
    std::vector<std::string> command{KELMOR_PYTHON3,
                                     KELMOR_PYMODBUS_PROBE,
                                     server_tty(),
                                     "--temp-raw",
                                     std::to_string(temp_raw),
                                     "--addr",
                                     std::to_string(address),
                                     "--answer-delay-ms",
                                     std::to_string(answer_delay_ms)};
    if (strict_unit) {
      command.emplace_back("--strict-unit");
    }
    server_ = std::make_unique<Process>(command, true);
    if (server_->wait_for_output("ready\n").find("ready\n") ==
        std::string::npos) {
      throw std::runtime_error("pymodbus server did not start: " +
                               server_->output());
    }
  }
  ~PymodbusProbe() {
    kill(server_->pid(), SIGTERM);
    server_->wait_exit();
  }
  PymodbusProbe(const PymodbusProbe &) = delete;
  PymodbusProbe &operator=(const PymodbusProbe &) = delete;

  // The pty that the poller gets as /dev/ttySC1.
  std::string tty() const { return dir_.path("ttySC1"); }

 private:
  std::string server_tty() const { return dir_.path("server"); }

  test::TempDir dir_;
  Process socat_;
  std::unique_ptr<Process> server_;
};

struct Served {
  const char *name;
  int temp_raw;
  int address;
  std::string cycles;
};

void PrintTo(const Served &c, std::ostream *out) { *out << c.name; }

const Served kServed[] = {
    {"probe_at_1", 735, 1, cycle_text(1, "23.5", 2) + cycle_text(2, "23.5", 3)},
    {"walk_from_252", 0, 252,
     cycle_text(252, "-50.0", 253) + cycle_text(253, "-50.0", 1) +
         cycle_text(1, "-50.0", 2)},
    {"hot_probe_at_7", 1234, 7, cycle_text(7, "73.4", 8)},
};

class Pymodbus : public SandboxParamTest<Served> {};

TEST_P(Pymodbus, PrintsWhatTheServerServes) {
  const Served &c = GetParam();
  PymodbusProbe probe(c.temp_raw, c.address);
  Poller poller(Board{probe.tty(), std::nullopt, false});
  const std::string expected = kStartup + c.cycles;

  poller.wait_for_output(expected);
  ASSERT_EQ(poller.output(), expected);
  ASSERT_TRUE(poller.wait_for_activity(Activity::sleeping));
  const int status = poller.interrupt();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test::describe_status(status);
  EXPECT_EQ(poller.output(), expected + kStopLine);
}

INSTANTIATE_TEST_SUITE_P(Interop, Pymodbus, ::testing::ValuesIn(kServed),
                         [](const auto &info) { return info.param.name; });

struct LateCase {
  const char *name;
  int address;
  int answer_delay_ms;
  bool strict_unit;
};

void PrintTo(const LateCase &c, std::ostream *out) { *out << c.name; }

class LatePymodbus : public SandboxParamTest<LateCase> {};

// Every answer later than the 10 s read time-out: the second address query
// takes the first one's answer, and the second one's is still on its way.
// The program listens it out before the temperature read, which then takes
// the first read's answer: 23.5. At address 255 the read goes to 0xFF too,
// and the late address answer (FF 03 02 00 FF) would be its to the letter
// (raw 255: -24.5).
TEST_P(LatePymodbus, TakesNoAnswerToAnotherRequestForAReading) {
  const LateCase &c = GetParam();
  PymodbusProbe probe(735, c.address, c.answer_delay_ms, c.strict_unit);
  Poller poller(Board{probe.tty(), std::nullopt, false});
  const std::string expected = kStartup + std::string("addr= ") +
                               std::to_string(c.address) + " \r\n" +
                               "temperature= 23.5 \r\n";

  poller.wait_for_output("temperature= ", std::chrono::seconds(75));
  const int status = poller.interrupt();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test::describe_status(status);
  EXPECT_EQ(poller.output().substr(0, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Interop, LatePymodbus,
    ::testing::Values(LateCase{"at_1_answering_11500_ms_late", 1, 11500, false},
                      LateCase{"strict_at_255_answering_12000_ms_late", 255,
                               12000, true}),
    [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace kelmor::e2e
