// kelmor-sim's wire-timed bus against a scripted master, which writes its
// requests on the pty and reports its direction pin itself.
//
// The simulator judges by the times in the reports, and takes a frame to
// have begun when the master's pin went low. The master here states its
// release time in the report it sends right after the write, so no delay of
// the test or of the simulator on a loaded machine can move the outcome: the
// request's end on the wire is the pin-low time plus eight characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "sim_log_lines.h"
#include "sim_process.h"

namespace kelmor::test {
namespace {

using namespace std::chrono_literals;

// At 9600 baud the request of 8 bytes is on the wire for 8333 us, the
// silence of 3.5 characters before the answer is 3646 us.

struct Exchange {
  int64_t pin_low_us;
  Bytes answer;
  int64_t first_answer_byte_us;  // when the master had it; -1: none came
};

// Drives the pin low, writes the request at once and releases the pin
// release_us after the pin went low.
Exchange exchange(const SimProcess &sim, int64_t release_us,
                  std::size_t expected) {
  Exchange done{monotonic_us(), {}, -1};
  sim.report_pin(0, done.pin_low_us);
  sim.send(kTempRead);
  sim.report_pin(1, done.pin_low_us + release_us);
  done.answer = sim.receive(expected, expected == 0 ? 300ms : 5s,
                            &done.first_answer_byte_us);
  return done;
}

std::vector<SimLogLine> lines(const std::string &log,
                              const std::string &direction) {
  std::vector<SimLogLine> found;
  for (const SimLogLine &line : parse_sim_log(log)) {
    if (line.direction == direction) {
      found.push_back(line);
    }
  }
  return found;
}

Bytes bytes_of(const std::vector<SimLogLine> &lines) {
  Bytes all;
  for (const SimLogLine &line : lines) {
    all.insert(all.end(), line.bytes.begin(), line.bytes.end());
  }
  return all;
}

class Bus : public testing::Test {
 protected:
  SimProcess sim_{{"--baud", "9600"}, true};
};

// 5 ms is the old fixed turn-round: the last four bytes, the CRC among them,
// are still on the wire.
TEST_F(Bus, ReleaseFiveMillisecondsAfterTheWriteCutsTheCrc) {
  EXPECT_EQ(exchange(sim_, 5000, 0).answer, Bytes{});
  const std::string log = sim_.wait_for_log(" rx ");
  EXPECT_EQ(bytes_of(lines(log, "cut")), hex("00 01 84 0A")) << log;
  const std::vector<SimLogLine> rx = lines(log, "rx");
  ASSERT_EQ(rx.size(), 1U) << log;
  EXPECT_EQ(rx[0].bytes, hex("01 03 00 00")) << log;
  EXPECT_EQ(rx[0].what, "drop bad-crc") << log;
}

// The request's wire time plus one character, as the poller holds the pin.
TEST_F(Bus, ReleaseAfterTheRequestLeftTheWireIsAnswered) {
  EXPECT_EQ(exchange(sim_, 9400, kTempAnswer.size()).answer, kTempAnswer);
  const std::string log = sim_.wait_for_log(" tx ");
  EXPECT_TRUE(lines(log, "cut").empty()) << log;
  EXPECT_TRUE(lines(log, "lost").empty()) << log;
}

// The first answer byte is on the wire 11975..13017 us after the pin went
// low; a release in the middle of it loses that byte to the master.
TEST_F(Bus, AnswerByteArrivingWhileThePinIsLowIsLost) {
  const Bytes rest(kTempAnswer.begin() + 1, kTempAnswer.end());
  EXPECT_EQ(exchange(sim_, 12500, rest.size()).answer, rest);
  const std::string log = sim_.wait_for_log(" tx ");
  EXPECT_EQ(bytes_of(lines(log, "lost")), hex("01")) << log;
  EXPECT_TRUE(lines(log, "cut").empty()) << log;
}

struct GapCase {
  const char *name;
  std::vector<std::string> args;
  int64_t extra_us;  // the answer delay asked for
};

void PrintTo(const GapCase &c, std::ostream *out) { *out << c.name; }

class AnswerGap : public testing::TestWithParam<GapCase> {};

// The probe starts no earlier than 3.5 characters after the request has left
// the wire, so the master has the answer's first byte no earlier than one
// character after that.
TEST_P(AnswerGap, HoldsThreeAndAHalfCharacters) {
  std::vector<std::string> args{"--baud", "9600"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const SimProcess sim(args, true);
  const Exchange done = exchange(sim, 9400, kTempAnswer.size());
  ASSERT_EQ(done.answer, kTempAnswer) << sim.log();
  EXPECT_GE(done.first_answer_byte_us - done.pin_low_us,
            wire_us(8 + 3.5 + 1) + GetParam().extra_us)
      << sim.log();
}

INSTANTIATE_TEST_SUITE_P(
    Sim, AnswerGap,
    testing::Values(GapCase{"NoDelay", {}, 0},
                    GapCase{"Delay5ms", {"--answer-delay-ms", "5"}, 5000}),
    [](const testing::TestParamInfo<GapCase> &info) {
      return std::string(info.param.name);
    });

// Until the master reports its pin, the bus is that of a transceiver that
// switches itself: nothing is lost, whatever the timing.
TEST(Sim, BusWithoutPinReportsLosesNothing) {
  const SimProcess sim({"--baud", "9600"}, true);
  EXPECT_EQ(sim.exchange(kTempRead, kTempAnswer.size()), kTempAnswer);
  EXPECT_EQ(lines(sim.wait_for_log(" tx "), "cut").size(), 0U);
}

}  // namespace
}  // namespace kelmor::test
