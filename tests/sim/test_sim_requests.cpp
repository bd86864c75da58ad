// kelmor-sim as a process: requests over its pty, answers byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "sim_log_lines.h"
#include "sim_process.h"

namespace kelmor::test {
namespace {

// Sends Modbus requests to a simulator and compares what comes back byte for byte, first from a
// table of single exchanges, then in sequences where one request changes what the next one meets.
// Each test starts its own process, so a written address never reaches another test. Plain hex
// goes out exactly as written, wrong CRC included, while with_crc appends a computed one. Silence
// is checked by asking for 0 bytes: stray bytes that still come fail the comparison.
const Bytes kAddressQuery = hex("FF 03 00 0F 00 01 A1 D7");

struct RequestCase {
  const char *name;
  std::vector<std::string> args;
  Bytes request;
  Bytes answer;  // empty: no answer
};

void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class Requests : public testing::TestWithParam<RequestCase> {};

TEST_P(Requests, AnswerByteForByte) {
  const RequestCase &c = GetParam();
  SimProcess sim(c.args);
  EXPECT_EQ(sim.exchange(c.request, c.answer.size()), c.answer);
}

// A refusal repeats the function code with its top bit set and adds a reason: 03 comes back as 83,
// then 02 for a register outside the map or 03 for a bad length or value. The quantity is judged
// before the range: 7E (126) from register 0 also runs past the map, yet gets 03, where a quantity
// of 2 gets 02.
INSTANTIATE_TEST_SUITE_P(
    Sim, Requests,
    testing::Values(
        RequestCase{
            "AddressQuery", {}, kAddressQuery, hex("FF 03 02 00 01 50 50")},
        RequestCase{"TempRead", {}, kTempRead, kTempAnswer},
        RequestCase{"TempRawZero",
                    {"--temp-raw", "0"},
                    kTempRead,
                    hex("01 03 02 00 00 B8 44")},
        RequestCase{"TempRawMax",
                    {"--temp-raw", "65535"},
                    kTempRead,
                    with_crc(hex("01 03 02 FF FF"))},
        RequestCase{"AddressOption",
                    {"--addr", "7"},
                    kAddressQuery,
                    with_crc(hex("FF 03 02 00 07"))},
        RequestCase{"ReadAddressAtOwnUnit",
                    {"--addr", "200"},
                    with_crc(hex("C8 03 00 0F 00 01")),
                    with_crc(hex("C8 03 02 00 C8"))},
        RequestCase{"AddressWriteEcho",
                    {},
                    hex("01 06 00 0F 00 02 38 08"),
                    hex("01 06 00 0F 00 02 38 08")},
        RequestCase{"BadCrc", {}, hex("01 03 00 00 00 01 0A 84"), {}},
        RequestCase{"OtherUnit", {}, with_crc(hex("05 03 00 00 00 01")), {}},
        RequestCase{
            "BroadcastUnit", {}, with_crc(hex("00 06 00 0F 00 02")), {}},
        RequestCase{"TooShort", {}, hex("01 03"), {}},
        RequestCase{"UnknownFunction",
                    {},
                    with_crc(hex("01 04 00 00 00 01")),
                    with_crc(hex("01 84 01"))},
        RequestCase{"WrongLength",
                    {},
                    with_crc(hex("01 03 00 00 00 01 00")),
                    with_crc(hex("01 83 03"))},
        RequestCase{"ReadOutsideMap",
                    {},
                    with_crc(hex("01 03 00 01 00 01")),
                    with_crc(hex("01 83 02"))},
        RequestCase{"ReadAcrossMap",
                    {},
                    with_crc(hex("01 03 00 00 00 02")),
                    with_crc(hex("01 83 02"))},
        RequestCase{"ReadQuantityZero",
                    {},
                    with_crc(hex("01 03 00 00 00 00")),
                    with_crc(hex("01 83 03"))},
        RequestCase{"ReadQuantity126",
                    {},
                    with_crc(hex("01 03 00 00 00 7E")),
                    with_crc(hex("01 83 03"))},
        RequestCase{"WriteTempRegister",
                    {},
                    with_crc(hex("01 06 00 00 00 05")),
                    with_crc(hex("01 86 02"))},
        RequestCase{"WriteAddressZero",
                    {},
                    with_crc(hex("01 06 00 0F 00 00")),
                    with_crc(hex("01 86 03"))},
        RequestCase{"WriteAddress256",
                    {},
                    with_crc(hex("01 06 00 0F 01 00")),
                    with_crc(hex("01 86 03"))}),
    testing::PrintToStringParamName());

TEST(Sim, TakesTheWrittenAddress) {
  SimProcess sim;
  // The echo still comes from unit 1; the exchanges after it show that the new address holds from
  // the next request on, with unit 1 silent and unit 2 answering.
  ASSERT_EQ(sim.exchange(hex("01 06 00 0F 00 02 38 08"), 8),
            hex("01 06 00 0F 00 02 38 08"));
  EXPECT_EQ(sim.exchange(kAddressQuery, 7), with_crc(hex("FF 03 02 00 02")));
  EXPECT_EQ(sim.exchange(kTempRead, 0), Bytes{});
  EXPECT_EQ(sim.exchange(with_crc(hex("02 03 00 00 00 01")), 7),
            with_crc(hex("02 03 02 02 DF")));
  // Written through the query address, the way up to 255 works too.
  ASSERT_EQ(sim.exchange(with_crc(hex("FF 06 00 0F 00 FF")), 8),
            with_crc(hex("FF 06 00 0F 00 FF")));
  EXPECT_EQ(sim.exchange(kAddressQuery, 7), with_crc(hex("FF 03 02 00 FF")));
}

// A probe that answers temperature reads late takes the requests that come
// meanwhile: the address query sent after the read is answered first, and
// the write it takes moves the probe at once; the read's answer comes its
// delay after the read.
TEST(Sim, AnswersLaterRequestsWhileATemperatureAnswerIsHeld) {
  constexpr int64_t kDelayUs = 1500000;
  SimProcess sim({"--temp-delay-ms", "1500"});
  // Taken before the send, so slowness of the test can only lengthen the measured time, never make
  // it fall short of the delay.
  const int64_t read_sent_us = monotonic_us();
  sim.send(kTempRead);
  // Silence here closes the read as a frame of its own; without it the write could join onto it
  // and spoil both.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sim.exchange(hex("01 06 00 0F 00 02 38 08"), 8),
            hex("01 06 00 0F 00 02 38 08"));
  EXPECT_EQ(sim.exchange(kAddressQuery, 7), with_crc(hex("FF 03 02 00 02")));
  int64_t answered_us = 0;
  // The held answer still starts with 01, the unit the read was sent to, although the probe has
  // been at 2 since the write.
  EXPECT_EQ(sim.receive(7, std::chrono::seconds(5), &answered_us), kTempAnswer);
  EXPECT_GE(answered_us - read_sent_us, kDelayUs);
}

TEST(Sim, AssemblesARequestSentByteByByte) {
  SimProcess sim;
  // A pause longer than 3.5 characters would split the frame; a loaded
  // machine may stretch the test's own 1 ms pauses, so allow a retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (const uint8_t byte : kTempRead) {
      sim.send({byte});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // When no answer comes, this wait of 500 ms is also the silence that ends a half-received
    // frame, so the next attempt starts afresh.
    const Bytes answer =
        sim.receive(kTempAnswer.size(), std::chrono::milliseconds(500));
    if (answer == kTempAnswer) {
      return;
    }
  }
  ADD_FAILURE() << "no answer to a request sent byte by byte\n" << sim.log();
}

TEST(Sim, SilenceBetweenBytesEndsAFrame) {
  SimProcess sim;
  // 01 03 00 00 goes alone and the other four bytes follow 50 ms later, far beyond 3.5 characters;
  // neither half passes as a request.
  sim.send(Bytes(kTempRead.begin(), kTempRead.begin() + 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sim.exchange(Bytes(kTempRead.begin() + 4, kTempRead.end()), 0),
            Bytes{});
  EXPECT_EQ(sim.exchange(kTempRead, 7), kTempAnswer);
}

TEST(Sim, LogsHangupAndReopen) {
  SimProcess sim;
  sim.wait_for_log("ev open");
  sim.close_port();
  sim.wait_for_log("ev hangup");
  sim.open_port();
  EXPECT_EQ(sim.exchange(kTempRead, 7), kTempAnswer);
  const std::string log = sim.wait_for_log("tx 01 03 02 02 DF F8 BC");
  // The search for the reopening starts at the hangup, since the first opening would satisfy a
  // search from the top.
  const auto hangup = log.find(" ev hangup\n");
  ASSERT_NE(hangup, std::string::npos) << log;
  EXPECT_NE(log.find(" ev open\n", hangup), std::string::npos) << log;
}

TEST(Sim, DriftWandersOneStepAtATimeWithinItsBand) {
  // Starting at 0 the walk keeps bumping into the bottom of its band.
  const std::vector<std::string> args{"--drift", "--seed", "42", "--temp-raw",
                                      "0"};
  SimProcess first(args);
  SimProcess second(args);
  // Matches --temp-raw 0, so the first read is held to the one-step limit too.
  int previous = 0;
  for (int read = 0; read < 40; ++read) {
    const Bytes answer = first.exchange(kTempRead, 7);
    ASSERT_EQ(answer.size(), 7U);
    ASSERT_EQ(second.exchange(kTempRead, 7), answer) << "same seed, same walk";
    // High byte first: 02 DF would be 2 * 256 + 223 = 735. A walk that wrapped from 0 to 65535
    // would fail both limits below.
    const int raw = answer[3] << 8 | answer[4];
    EXPECT_LE(std::abs(raw - previous), 1) << "read " << read;
    EXPECT_LE(raw, 20) << "read " << read;
    previous = raw;
  }
}

}  // namespace
}  // namespace kelmor::test
