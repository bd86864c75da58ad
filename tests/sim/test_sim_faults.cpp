// kelmor-sim's fault injection and answer timing, seen from the bus.
#include <gtest/gtest.h>

#include <sstream>

#include "sim_log_lines.h"
#include "sim_process.h"

namespace kelmor::test {
namespace {

const Bytes kCorrupt = hex("01 03 02 02 DF 07 43");
const Bytes kStale = hex("01 03 02 02 DF F8 BC 00");
const Bytes kException = with_crc(hex("01 83 04"));
const Bytes kSilent;

struct FaultCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<Bytes> answers;  // to kTempRead, sent once per entry
  const char *log_text;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, HitEveryNthRequest) {
  const FaultCase &c = GetParam();
  SimProcess sim(c.args);
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    EXPECT_EQ(sim.exchange(kTempRead, c.answers[i].size()), c.answers[i])
        << "request " << i + 1;
  }
  const std::string log = sim.wait_for_log(c.log_text);
  EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Faults,
    testing::Values(FaultCase{"Corrupt",
                              {"--corrupt-every", "2"},
                              {kTempAnswer, kCorrupt, kTempAnswer, kCorrupt},
                              "answer temp 735 corrupt\n"},
                    FaultCase{"Silent",
                              {"--silent-every", "3"},
                              {kTempAnswer, kTempAnswer, kSilent, kTempAnswer},
                              " ev silent\n"},
                    FaultCase{"Stale",
                              {"--stale-every", "2"},
                              {kTempAnswer, kStale, kTempAnswer, kStale},
                              " tx 00 stale\n"},
                    FaultCase{
                        "Exception",
                        {"--exception-every", "2"},
                        {kTempAnswer, kException, kTempAnswer, kException},
                        "exception 4 injected\n"},
                    FaultCase{"ByteGap",
                              {"--byte-gap-ms", "3"},
                              {kTempAnswer, kTempAnswer},
                              "answer temp 735 trickle\n"},
                    FaultCase{"Combined",
                              {"--corrupt-every", "2", "--stale-every", "3",
                               "--byte-gap-ms", "1"},
                              {kTempAnswer, kCorrupt, kStale, kCorrupt,
                               kTempAnswer, hex("01 03 02 02 DF 07 43 00")},
                              "answer temp 735 corrupt trickle\n"}),
    testing::PrintToStringParamName());

TEST(Sim, FaultsCountOnlyRequestsThatGetAnAnswer) {
  SimProcess sim({"--corrupt-every", "2"});
  EXPECT_EQ(sim.exchange(kTempRead, 7), kTempAnswer);
  EXPECT_EQ(sim.exchange(hex("01 03 00 00 00 01 0A 84"), 0), kSilent);
  EXPECT_EQ(sim.exchange(with_crc(hex("05 03 00 00 00 01")), 0), kSilent);
  EXPECT_EQ(sim.exchange(kTempRead, 7), kCorrupt);
}

struct FaultedWrite {
  const char *name;
  const char *option;
  uint8_t address_after;
};

void PrintTo(const FaultedWrite &c, std::ostream *os) { *os << c.name; }

class FaultedWrites : public testing::TestWithParam<FaultedWrite> {};

// A write whose echo is lost, garbled or refused did not happen; one
// followed by a stray byte did.
TEST_P(FaultedWrites, DecideWhetherTheAddressChanges) {
  SimProcess sim({GetParam().option, "2"});
  sim.exchange(kTempRead, 7);
  sim.exchange(hex("01 06 00 0F 00 02 38 08"), 0);  // whatever comes
  Bytes expected = hex("FF 03 02 00");
  expected.push_back(GetParam().address_after);
  EXPECT_EQ(sim.exchange(hex("FF 03 00 0F 00 01 A1 D7"), 7),
            with_crc(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Sim, FaultedWrites,
    testing::Values(FaultedWrite{"Corrupt", "--corrupt-every", 1},
                    FaultedWrite{"Silent", "--silent-every", 1},
                    FaultedWrite{"Exception", "--exception-every", 1},
                    FaultedWrite{"Stale", "--stale-every", 2}),
    testing::PrintToStringParamName());

// The timestamp of the last log line that contains text.
int64_t logged_time(const std::string &log, const std::string &text) {
  const auto at = log.rfind(text);
  const auto line = log.rfind('\n', at);
  std::istringstream in(log.substr(line == std::string::npos ? 0 : line + 1));
  int64_t time = -1;
  in >> time;
  return time;
}

struct PacingCase {
  std::vector<std::string> args;
  int64_t least_turnaround_us;  // first request byte to last answer byte
};

void PrintTo(const PacingCase &c, std::ostream *os) {
  *os << options_name(c.args);
}

class Pacing : public testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, AnswerIsNotEarlierThanTheWireAllows) {
  SimProcess sim(GetParam().args);
  ASSERT_EQ(sim.exchange(kTempRead, 7), kTempAnswer);
  const std::string log = sim.wait_for_log(" tx ");
  const int64_t rx = logged_time(log, " rx ");
  const int64_t tx = logged_time(log, " tx ");
  EXPECT_GE(tx - rx, GetParam().least_turnaround_us) << log;
}

// At 9600 baud a character of 10 bits takes 1041.7 us, so 3.5 characters of
// silence, which end the request, take 3646 us; as the rx time is that of the
// first byte, even an instant answer is logged that much later. The request
// of 8, the gap and the answer of 7 take 19271 us on the wire, half that at
// 19200 baud. A longer silence to end a request delays even an instant
// answer by as much.
INSTANTIATE_TEST_SUITE_P(
    Sim, Pacing,
    testing::Values(
        PacingCase{{}, 3646}, PacingCase{{"--wire-time"}, 19270},
        PacingCase{{"--baud", "9600"}, 19270},
        PacingCase{{"--baud", "19200"}, 9635},
        PacingCase{{"--answer-delay-ms", "5"}, 5000},
        PacingCase{{"--frame-gap-us", "20000"}, 20000},
        PacingCase{{"--baud", "9600", "--answer-delay-ms", "5"}, 19270 + 5000},
        PacingCase{{"--byte-gap-ms", "4"}, 6 * 4000},
        PacingCase{{"--wire-time", "--byte-gap-ms", "4"}, 19270 + 6 * 4000}),
    testing::PrintToStringParamName());

// The log's times are CLOCK_MONOTONIC microseconds, as the master's own.
TEST(Sim, LogTimesLieWithinTheExchange) {
  SimProcess sim;
  const int64_t before_request = monotonic_us();
  ASSERT_EQ(sim.exchange(kTempRead, 7), kTempAnswer);
  const int64_t after_answer = monotonic_us();
  const std::string log = sim.wait_for_log(" tx ");
  const int64_t rx = logged_time(log, " rx ");
  const int64_t tx = logged_time(log, " tx ");
  EXPECT_LE(before_request, rx) << log;
  EXPECT_LE(rx, tx) << log;
  EXPECT_LE(tx, after_answer) << log;
}

}  // namespace
}  // namespace kelmor::test
