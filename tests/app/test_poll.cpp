/*
 * Runs the polling cycle against a scripted bus: a test queues answers, run_cycle() captures what
 * POLL_cycle() prints, and the text, the requests and the call trace are compared. A full cycle
 * asks unit 0xFF for the address, reads the temperature there, then writes the next address to
 * register 0x0F. The address rule is also tested by itself, without the bus.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Poll.h"
#include "fake_device.h"

namespace {

using kelmor::fake::bus;
using kelmor::fake::Bytes;
using kelmor::fake::with_crc;

struct NextAddress {
  int addr;
  int next;
};

// The suite takes its test names from this output, so it must be unique per case and hold only
// letters, digits and underscores: 252 gives from_252.
void PrintTo(const NextAddress &c, std::ostream *os) {
  *os << "from_" << c.addr;
}

class NextAddressRule : public testing::TestWithParam<NextAddress> {};

TEST_P(NextAddressRule, WalksUpToTwoFiftyThreeThenBackToOne) {
  EXPECT_EQ(POLL_next_addr(static_cast<uint8_t>(GetParam().addr)),
            GetParam().next);
}

// 252 and 253 lie on either side of the wrap; 254 and 255 are past the top and also lead to 1.
INSTANTIATE_TEST_SUITE_P(Poll, NextAddressRule,
                         testing::Values(NextAddress{0, 1}, NextAddress{1, 2},
                                         NextAddress{252, 253},
                                         NextAddress{253, 1},
                                         NextAddress{254, 1},
                                         NextAddress{255, 1}),
                         testing::PrintToStringParamName());

class PollCycle : public testing::Test {
 protected:
  // The bus is shared by the tests, so each one starts from a reset.
  void SetUp() override { kelmor::fake::reset(); }

  // Queues the answers in the order the cycle asks: address, temperature, write echo. The raw
  // value goes high byte first, so 735 becomes 0x02, 0xDF. set_answer is sent as given, its CRC
  // included, which lets a test pass a broken one.
  static void probe_at(uint8_t addr, uint16_t raw, const Bytes &set_answer) {
    bus().answers = {
        with_crc({addr, 0x03, 0x02, 0x00, addr}),
        with_crc({addr, 0x03, 0x02, static_cast<uint8_t>(raw >> 8),
                  static_cast<uint8_t>(raw & 0xFF)}),
        set_answer,
    };
  }

  static std::string run_cycle() {
    testing::internal::CaptureStdout();
    POLL_cycle();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(PollCycle, PrintsTheThreeReadingsAndMovesTheProbeOn) {
  // Raw 0 reads as -50.0 and 735 as 23.5: tenths, less 50.
  probe_at(252, 0, with_crc({252, 0x06, 0x00, 0x0F, 0x00, 253}));
  EXPECT_EQ(run_cycle(),
            "addr= 252 \r\ntemperature= -50.0 \r\nset addr to 253\r\n");
  // Stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(bus().requests.size(), 3U);
  EXPECT_EQ(bus().requests[1], with_crc({252, 0x03, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(bus().requests[2], with_crc({252, 0x06, 0x00, 0x0F, 0x00, 253}));
  EXPECT_EQ(bus().trace.back(), "delay 2000");
}

TEST_F(PollCycle, ShowsTheEchoedAddressAfterAnyWriteErrors) {
  // The two zero bytes stand where the CRC belongs and do not match it, so this echo is rejected.
  const Bytes bad_echo{1, 0x06, 0x00, 0x0F, 0x00, 2, 0x00, 0x00};
  probe_at(1, 735, bad_echo);
  // Answers the repeated write. It echoes 9 although the next address after 1 is 2, which shows
  // that the printed address comes from the answer.
  bus().answers.push_back(with_crc({1, 0x06, 0x00, 0x0F, 0x00, 9}));
  EXPECT_EQ(run_cycle(),
            "addr= 1 \r\ntemperature= 23.5 \r\nset addr error\r\n"
            "set addr to 9\r\n");
}

TEST_F(PollCycle, RunsThreeExchangesThenPauses) {
  probe_at(7, 735, with_crc({7, 0x06, 0x00, 0x0F, 0x00, 8}));
  run_cycle();
  std::vector<std::string> expected;
  // Each request is paired with its answer's length: 7 bytes for a read of one register (unit,
  // function, count, two data, two CRC), 8 for a write echo.
  for (const auto &[request, answer_len] :
       std::vector<std::pair<Bytes, std::size_t>>{
           {with_crc({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}), 7},
           {with_crc({7, 0x03, 0x00, 0x00, 0x00, 0x01}), 7},
           {with_crc({7, 0x06, 0x00, 0x0F, 0x00, 8}), 8}}) {
    const auto exchange = kelmor::fake::exchange_trace(request, answer_len);
    expected.insert(expected.end(), exchange.begin(), exchange.end());
  }
  expected.emplace_back("delay 2000");
  EXPECT_EQ(bus().trace, expected);
}

// A late answer taken for the address (5, where the probe is at 1) leaves
// the temperature read asking a unit that does not answer: after the
// minute's report it ends without a reading, no line and no write, and the
// next cycle asks for the address again at once.
TEST_F(PollCycle, WithoutATemperatureAsksForTheAddressAgain) {
  bus().answers = {with_crc({1, 0x03, 0x02, 0x00, 5})};
  // An empty entry is a silence: one for each of the six temperature reads.
  for (int i = 0; i < 6; i++) {
    bus().answers.emplace_back();
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_cycle(), "addr= 5 \r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kelmor-poll: temperature read at address 5: no valid answer for "
            "60 s\n"
            "kelmor-poll: no temperature from address 5: asking for the "
            "address again\n");
  // One address request and six temperature reads make 7; the last still being a read shows that
  // no write followed.
  ASSERT_EQ(bus().requests.size(), 7U);
  EXPECT_EQ(bus().requests.back(), with_crc({5, 0x03, 0x00, 0x00, 0x00, 0x01}));
  const std::vector<std::string> drain = kelmor::fake::quiet_drain_trace();
  // Compared from the back, so only the end of the trace has to match.
  EXPECT_TRUE(std::equal(drain.rbegin(), drain.rend(), bus().trace.rbegin()))
      << "the cycle ended otherwise than by listening out late answers";

  probe_at(1, 735, with_crc({1, 0x06, 0x00, 0x0F, 0x00, 2}));
  EXPECT_EQ(run_cycle(), "addr= 1 \r\ntemperature= 23.5 \r\nset addr to 2\r\n");
  // The bus was not reset between the cycles, so requests 0 to 6 are the first cycle's and 7 opens
  // the second.
  EXPECT_EQ(bus().requests[7], with_crc({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}));
}

}  // namespace
