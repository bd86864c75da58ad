#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "KELMOR.h"
#include "fake_device.h"

namespace {

using kelmor::fake::bus;
using kelmor::fake::Bytes;
using kelmor::fake::hex;
using kelmor::fake::with_crc;

const Bytes ADDRESS_QUERY{0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7};
const Bytes TEMPERATURE_READ{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
const Bytes ADDRESS_WRITE{0x01, 0x06, 0x00, 0x0F, 0x00, 0x02, 0x38, 0x08};

Bytes read_answer(uint8_t unit, uint16_t value) {
  return with_crc({unit, 0x03, 0x02, static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value & 0xFF)});
}

Bytes write_echo(uint8_t unit, uint8_t value) {
  return with_crc({unit, 0x06, 0x00, 0x0F, 0x00, value});
}

Bytes swapped_crc(Bytes frame) {
  std::swap(frame[frame.size() - 2], frame[frame.size() - 1]);
  return frame;
}

class Transactions : public testing::Test {
 protected:
  void SetUp() override { kelmor::fake::reset(); }
  void answer(const Bytes &bytes) { bus().answers.push_back(bytes); }
  std::vector<std::string> &trace() { return bus().trace; }
};

struct Transaction {
  std::string name;
  std::function<void()> run;
  Bytes request;
  Bytes valid_answer;
  // What the transaction does between a rejected answer and its resend.
  std::vector<std::string> retry_steps;
  std::string retry_console;
  // What standard error names after a minute without a valid answer.
  std::string asked;
  // When it says so for a probe that stays silent: a read time-out a try,
  // and the retry pause if the transaction has one. The temperature read
  // gives up at its first report.
  std::vector<int> silent_seconds;
};

void PrintTo(const Transaction &c, std::ostream *os) { *os << c.name; }

const std::vector<Transaction> &transactions() {
  static const std::vector<Transaction> all{
      {"get_addr",
       [] { KELMOR_get_addr(); },
       ADDRESS_QUERY,
       read_answer(0x01, 0x0001),
       {"delay 1000"},
       "",
       "address query at address 255",
       {65, 120}},
      {"get_temp",
       [] { KELMOR_get_temp(1); },
       TEMPERATURE_READ,
       read_answer(0x01, 735),
       {},
       "",
       "temperature read at address 1",
       {60}},
      {"set_addr",
       [] { KELMOR_set_addr(1, 2); },
       ADDRESS_WRITE,
       write_echo(0x01, 0x02),
       {"delay 1000"},
       "set addr error\r\n",
       "address write at address 1",
       {65, 120}},
  };
  return all;
}

std::vector<std::string> one_exchange(const Transaction &t) {
  return kelmor::fake::exchange_trace(t.request, t.valid_answer.size());
}

class EachTransaction : public Transactions,
                        public testing::WithParamInterface<Transaction> {};

TEST_P(EachTransaction, SendsItsRequestThenTurnsTheBusAroundAndReadsTheAnswer) {
  answer(GetParam().valid_answer);
  GetParam().run();
  EXPECT_EQ(trace(), one_exchange(GetParam()));
}

TEST_P(EachTransaction, ResendsTheSameRequestAfterEachRejectedAnswer) {
  const Transaction &t = GetParam();
  answer(swapped_crc(t.valid_answer));
  answer({});  // silence: the first byte times out
  answer(t.valid_answer);
  testing::internal::CaptureStdout();
  t.run();
  const std::string console = testing::internal::GetCapturedStdout();

  std::vector<std::string> expected;
  for (const std::size_t reads :
       {t.valid_answer.size(), std::size_t{1}, t.valid_answer.size()}) {
    if (!expected.empty()) {
      expected.insert(expected.end(), t.retry_steps.begin(),
                      t.retry_steps.end());
    }
    const auto exchange = kelmor::fake::exchange_trace(t.request, reads);
    expected.insert(expected.end(), exchange.begin(), exchange.end());
  }
  // The answer to the request that timed out may still come.
  const auto drain = kelmor::fake::quiet_drain_trace();
  expected.insert(expected.end(), drain.begin(), drain.end());
  EXPECT_EQ(trace(), expected);
  EXPECT_EQ(console, t.retry_console + t.retry_console);
}

// Standard error tells of a silent probe once a minute, by the fake's clock;
// standard output carries only the transaction's own lines.
TEST_P(EachTransaction, SaysOnceAMinuteOnStderrWhatGetsNoValidAnswer) {
  const Transaction &t = GetParam();
  constexpr int silent_tries = 12;
  for (int i = 0; i < silent_tries; i++) {
    answer({});
  }
  answer(t.valid_answer);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  t.run();
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string console = testing::internal::GetCapturedStdout();

  std::string expected;
  for (const int seconds : t.silent_seconds) {
    expected += "kelmor-poll: " + t.asked + ": no valid answer for " +
                std::to_string(seconds) + " s\n";
  }
  EXPECT_EQ(errors, expected);
  std::string retries;
  for (int i = 0; i < silent_tries; i++) {
    retries += t.retry_console;
  }
  EXPECT_EQ(console, retries);
}

TEST_P(EachTransaction, DiscardsStaleInputBeforeEverySend) {
  const Transaction &t = GetParam();
  // Late bytes of an earlier answer, and a first answer two bytes too long.
  bus().input = {0x01, 0x03};
  Bytes too_long = swapped_crc(t.valid_answer);
  too_long.insert(too_long.end(), {0x5A, 0xA5});
  answer(too_long);
  answer(t.valid_answer);
  testing::internal::CaptureStdout();
  t.run();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bus().requests.size(), 2U);
  EXPECT_TRUE(bus().input.empty()) << "read past the answer";
}

TEST_P(EachTransaction, DiscardsAByteThatArrivesLateAfterTheLastAnswer) {
  const Transaction &t = GetParam();
  bus().late = {0x00};  // the tail of the previous exchange, still on its way
  answer(t.valid_answer);
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(t.run()) << "the answer was read out of step";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(bus().requests.size(), 1U);
}

TEST_P(EachTransaction, NeverGivesUpOnAnAnswerWithoutValidCrc) {
  for (int i = 0; i < 20; i++) {
    answer(swapped_crc(GetParam().valid_answer));
  }
  testing::internal::CaptureStdout();
  EXPECT_THROW(GetParam().run(), kelmor::fake::NoMoreAnswers);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bus().requests.size(), 21U);
}

INSTANTIATE_TEST_SUITE_P(Kelmor, EachTransaction,
                         testing::ValuesIn(transactions()),
                         [](const auto &info) { return info.param.name; });

struct Turnaround {
  std::string name;
  uint32_t baud;
  int64_t tx_empty_after_us;  // -1: the port cannot tell
  uint64_t release_after_write_us;
};

void PrintTo(const Turnaround &c, std::ostream *os) { *os << c.name; }

class TurnaroundTime : public Transactions,
                       public testing::WithParamInterface<Turnaround> {};

// The transceiver sends while the pin is low, so the pin may go high only
// once the whole request has left the wire, and never before 5 ms.
TEST_P(TurnaroundTime, KeepsThePinLowUntilTheRequestHasLeftTheWire) {
  bus().baud = GetParam().baud;
  bus().tx_empty_after_us = GetParam().tx_empty_after_us;
  answer(read_answer(0x01, 735));
  KELMOR_get_temp(1);
  ASSERT_EQ(bus().write_times_us.size(), 1U);
  const uint64_t written = bus().write_times_us[0];
  const std::vector<std::pair<uint8_t, uint64_t>> expected{
      {0, written}, {1, written + GetParam().release_after_write_us}};
  std::vector<std::pair<uint8_t, uint64_t>> changes;
  for (const auto &change : bus().pin_changes) {
    EXPECT_EQ(change.pin, 27);
    changes.emplace_back(change.level, change.at_us);
  }
  EXPECT_EQ(changes, expected);
}

// Where the port cannot tell (a pty): nine characters of ten bits, 9375 us
// at 9600 baud, never under 5 ms. Where it can: asked every 150 us from one
// character before the request's wire time (7292 us at 9600 baud), the
// second question in a row that finds the transmitter empty, at most until
// three characters after it and 20 ms for a UART driver that fills the chip
// late (31459 us).
INSTANTIATE_TEST_SUITE_P(
    Kelmor, TurnaroundTime,
    testing::Values(
        Turnaround{"timed_9600", 9600, -1, 9375},
        Turnaround{"timed_1200", 1200, -1, 75000},
        Turnaround{"timed_19200", 19200, -1, 5000},
        Turnaround{"timed_115200", 115200, -1, 5000},
        Turnaround{"empty_as_the_last_bit_leaves", 9600, 8334, 8492},
        Turnaround{"empty_1400us_late_over_i2c", 9600, 9734, 9992},
        Turnaround{"empty_9200us_late_through_a_slow_driver", 9600, 17533,
                   17792},
        Turnaround{"never_empty", 9600, 1000000000, 31459},
        Turnaround{"empty_at_once_without_wire_time", 9600, 0, 7442},
        Turnaround{"empty_early_at_115200", 115200, 695, 5000}),
    [](const auto &info) { return info.param.name; });

// Once right after the write, whether the port can tell; then at 7292, 7442,
// 7592, 7742 and 7892 us after it, the last two after the UART emptied at
// 7600 us.
TEST_F(Transactions, AsksTheUartAfterTheWriteThenFromOneCharacterBefore) {
  bus().tx_empty_after_us = 7600;
  answer(read_answer(0x01, 735));
  KELMOR_get_temp(1);
  // clang-format off
  const std::vector<std::string> expected{
      "silence 4000", "flush", "pin 27=0", "write " + hex(TEMPERATURE_READ),
      "tx_empty", "delay_us 7292",
      "tx_empty", "delay_us 150",
      "tx_empty", "delay_us 150",
      "tx_empty", "delay_us 150",
      "tx_empty", "delay_us 150",
      "tx_empty", "pin 27=1", "read 7"};
  // clang-format on
  EXPECT_EQ(trace(), expected);
}

// A driver that reports empty for a moment while it moves the request into
// the chip late (asked at 9992 us, in that moment), and then sends it whole
// until 17533 us: the pin goes high after the two questions that follow it.
TEST_F(Transactions, TakesNoMomentaryEmptyForTheRequestsEnd) {
  bus().tx_empty_after_us = 17533;
  bus().false_empty_from_us = 9950;
  bus().false_empty_until_us = 10050;
  answer(read_answer(0x01, 735));
  KELMOR_get_temp(1);
  ASSERT_EQ(bus().write_times_us.size(), 1U);
  ASSERT_EQ(bus().pin_changes.size(), 2U);
  EXPECT_EQ(bus().pin_changes[1].level, 1);
  EXPECT_EQ(bus().pin_changes[1].at_us, bus().write_times_us[0] + 17792);
}

struct Silence {
  std::string name;
  uint64_t busy_us;         // spent after the answer, as on its console line
  uint64_t stray_after_us;  // when a stray byte trails the answer's last byte
  uint64_t send_after_us;   // when the next request goes out
};

void PrintTo(const Silence &c, std::ostream *os) { *os << c.name; }

class FrameGap : public Transactions,
                 public testing::WithParamInterface<Silence> {};

// The discard before a request comes after 4 ms of silence since the last
// answer byte, so a byte trailing that answer has landed and goes with it;
// the time spent since the answer counts toward the 4 ms.
TEST_P(FrameGap, SendsTheNextRequestAFrameGapAfterTheLastAnswerByte) {
  answer(read_answer(0x01, 735));
  KELMOR_get_temp(1);
  const uint64_t last_byte_us = bus().last_rx_us;
  bus().now_us += GetParam().busy_us;
  bus().late = {0x00};
  bus().late_after_us = GetParam().stray_after_us;
  answer(read_answer(0x01, 500));
  EXPECT_NO_THROW(KELMOR_get_temp(1)) << "the answer was read out of step";
  ASSERT_EQ(bus().write_times_us.size(), 2U);
  EXPECT_EQ(bus().write_times_us[1] - last_byte_us, GetParam().send_after_us);
}

INSTANTIATE_TEST_SUITE_P(
    Kelmor, FrameGap,
    testing::Values(Silence{"straight_on", 0, 1042, 4000},
                    Silence{"after_a_console_line", 3000, 1042, 4000},
                    Silence{"stray_byte_late_in_the_gap", 3000, 3646, 4000},
                    Silence{"gap_already_over", 10000, 1042, 10000}),
    [](const auto &info) { return info.param.name; });

TEST_F(Transactions, RequestsCarryTheGivenAddresses) {
  answer(read_answer(0xFD, 0));
  answer(write_echo(0xFD, 0x01));
  KELMOR_get_temp(0xFD);
  KELMOR_set_addr(0xFD, 0x01);
  EXPECT_EQ(bus().requests[0], with_crc({0xFD, 0x03, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(bus().requests[1], with_crc({0xFD, 0x06, 0x00, 0x0F, 0x00, 0x01}));
}

struct Acceptance {
  std::string name;
  std::function<double()> run;
  Bytes first_answer;  // CRC-valid, or cut short
  // Answers the resend after a rejected first answer; empty: it is taken.
  Bytes resend_answer;
  double result;
};

void PrintTo(const Acceptance &c, std::ostream *os) { *os << c.name; }

class AnswerAcceptance : public Transactions,
                         public testing::WithParamInterface<Acceptance> {};

// A rejected answer sends the same request again, and its value never shows.
TEST_P(AnswerAcceptance, TakesOnlyAnAnswerToItsOwnRequest) {
  const Acceptance &c = GetParam();
  answer(c.first_answer);
  if (!c.resend_answer.empty()) {
    answer(c.resend_answer);
  }
  testing::internal::CaptureStdout();
  EXPECT_FLOAT_EQ(static_cast<float>(c.run()), static_cast<float>(c.result));
  testing::internal::GetCapturedStdout();
  const std::size_t sent = c.resend_answer.empty() ? 1U : 2U;
  ASSERT_EQ(bus().requests.size(), sent);
  EXPECT_EQ(bus().requests.back(), bus().requests.front());
}

double temp_at_1() { return KELMOR_get_temp(1); }
double temp_at_255() { return KELMOR_get_temp(0xFF); }
double addr_query() { return KELMOR_get_addr(); }
double addr_write() { return KELMOR_set_addr(1, 2); }

const Bytes HEALTHY_TEMPERATURE = read_answer(0x01, 735);
const Bytes HEALTHY_ADDRESS = read_answer(0x01, 0x0001);
const Bytes HEALTHY_ECHO = write_echo(0x01, 0x02);

INSTANTIATE_TEST_SUITE_P(
    Kelmor, AnswerAcceptance,
    testing::Values(
        // The late answer to an address query, in a temperature read's
        // window, would print -49.9 for a probe at 23.5.
        Acceptance{"late_address_answer_in_a_temperature_read", temp_at_1,
                   read_answer(0xFF, 0x0001), HEALTHY_TEMPERATURE, 23.5},
        Acceptance{"temperature_from_another_unit", temp_at_1,
                   read_answer(0x09, 500), HEALTHY_TEMPERATURE, 23.5},
        Acceptance{"temperature_with_another_function", temp_at_1,
                   with_crc({0x01, 0x04, 0x02, 0x01, 0xF4}),
                   HEALTHY_TEMPERATURE, 23.5},
        Acceptance{"temperature_with_byte_count_4", temp_at_1,
                   with_crc({0x01, 0x03, 0x04, 0x01, 0xF4}),
                   HEALTHY_TEMPERATURE, 23.5},
        // An exception answer is shorter: the CRC misses at its place.
        Acceptance{"exception_answer", temp_at_1, with_crc({0x01, 0x83, 0x02}),
                   HEALTHY_TEMPERATURE, 23.5},
        Acceptance{"temperature_from_its_unit",
                   temp_at_1,
                   read_answer(0x01, 500),
                   {},
                   0.0},
        Acceptance{"read_sent_to_every_unit_takes_any_unit",
                   temp_at_255,
                   read_answer(0x05, 500),
                   {},
                   0.0},
        // The address comes from the register: the unit byte is not asked.
        Acceptance{"address_answer_from_any_unit",
                   addr_query,
                   read_answer(0x42, 0x0007),
                   {},
                   7},
        Acceptance{
            "address_255", addr_query, read_answer(0xFF, 0x00FF), {}, 255},
        // The address is the register's low byte: a value above 0xFF is no
        // address, like the late answer to a temperature read (raw 735, the
        // low byte 223).
        Acceptance{"late_temperature_answer_in_an_address_query", addr_query,
                   read_answer(0x01, 735), HEALTHY_ADDRESS, 1},
        Acceptance{"address_register_value_256", addr_query,
                   read_answer(0x01, 0x0100), HEALTHY_ADDRESS, 1},
        Acceptance{"address_register_value_ffff", addr_query,
                   read_answer(0xFF, 0xFFFF), HEALTHY_ADDRESS, 1},
        Acceptance{"address_answer_with_another_function", addr_query,
                   with_crc({0x01, 0x04, 0x02, 0x00, 0x09}), HEALTHY_ADDRESS,
                   1},
        Acceptance{"address_answer_with_byte_count_1", addr_query,
                   with_crc({0x01, 0x03, 0x01, 0x00, 0x09}), HEALTHY_ADDRESS,
                   1},
        Acceptance{
            "echo_from_its_unit", addr_write, write_echo(0x01, 0x09), {}, 9},
        Acceptance{"echo_from_another_unit", addr_write, write_echo(0x02, 0x09),
                   HEALTHY_ECHO, 2},
        Acceptance{"echo_with_another_function", addr_write,
                   with_crc({0x01, 0x03, 0x00, 0x0F, 0x00, 0x09}), HEALTHY_ECHO,
                   2}),
    [](const auto &info) { return info.param.name; });

// ---- Answers still under way after a read time-out ------------------------

constexpr uint64_t US_PER_S = 1000000;

// A probe at 255 that answers every request 12 s late, past the read
// time-out: the second address query takes the first one's answer, and the
// second one's (FF 03 02 00 FF) is still on its way. The temperature read,
// at 255 too, would take it to the letter for raw 255 (-24.5); the line is
// listened to until it has been silent for 12 s, and only then is the read
// sent.
TEST_F(Transactions, ListensOutTheLateAnswersBeforeTheNextTransaction) {
  bus().answer_delay_us = 12 * US_PER_S;
  for (int query = 0; query < 2; query++) {
    answer(read_answer(0xFF, 0x00FF));
  }
  for (int read = 0; read < 2; read++) {
    answer(read_answer(0xFF, 735));
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(KELMOR_get_addr(), 255);
  EXPECT_FLOAT_EQ(KELMOR_get_temp(0xFF), 23.5F);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::vector<uint64_t> &sent = bus().write_times_us;
  ASSERT_EQ(sent.size(), 4U);
  const uint64_t second_query_answered = sent[1] + bus().answer_delay_us;
  EXPECT_GE(sent[2], second_query_answered + 12 * US_PER_S);
  EXPECT_TRUE(bus().arrivals.empty())
      << "the second read's answer was not listened out";
}

// A bus that keeps talking does not hold the program: after one time-out,
// two listens at most, each ended by what it heard.
TEST_F(Transactions, ListensForLateAnswersAtMostOnceMoreThanRequestsTimedOut) {
  answer({});
  answer(read_answer(0x01, 0x0001));
  for (uint64_t at = 12; at < 600; at += 3) {
    bus().arrivals.emplace(at * US_PER_S, read_answer(0x01, 0x0001));
  }
  const std::size_t talks = bus().arrivals.size();
  EXPECT_EQ(KELMOR_get_addr(), 1);
  EXPECT_EQ(bus().arrivals.size(), talks - 2);
  EXPECT_LT(bus().now_us, 18 * US_PER_S);
}

// Where a wrong address slipped through, the temperature read at it must not
// go on for ever: it ends without a reading at the minute's report, after
// six read time-outs.
TEST_F(Transactions, TemperatureReadGivesUpAfterAMinuteWithoutAnswer) {
  for (int i = 0; i < 12; i++) {
    answer({});
  }
  testing::internal::CaptureStderr();
  EXPECT_TRUE(std::isnan(KELMOR_get_temp(5)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kelmor-poll: temperature read at address 5: no valid answer for "
            "60 s\n");
  EXPECT_EQ(bus().requests.size(), 6U);
}

struct Conversion {
  uint16_t raw;
  float degrees;
};

void PrintTo(const Conversion &c, std::ostream *os) { *os << "raw_" << c.raw; }

class TemperatureConversion : public Transactions,
                              public testing::WithParamInterface<Conversion> {};

TEST_P(TemperatureConversion, IsRawTenthsOffsetByFifty) {
  answer(read_answer(0x01, GetParam().raw));
  EXPECT_EQ(KELMOR_get_temp(1), GetParam().degrees);
}

INSTANTIATE_TEST_SUITE_P(
    Kelmor, TemperatureConversion,
    testing::Values(Conversion{0, -50.0F}, Conversion{1, -49.9F},
                    Conversion{500, 0.0F}, Conversion{735, 23.5F},
                    Conversion{0x8000, 3226.8F}, Conversion{65535, 6503.5F}),
    testing::PrintToStringParamName());

// A temperature answer whose last CRC byte is 0xFF, the last byte left
// out: the time-out result -1 would land as that very byte.
Bytes missing_its_last_byte_ff() {
  for (uint32_t raw = 0; raw <= 0xFFFF; raw++) {
    Bytes frame = read_answer(0x01, static_cast<uint16_t>(raw));
    if (frame.back() == 0xFF) {
      frame.pop_back();
      return frame;
    }
  }
  return {};
}

struct CutAnswer {
  std::string name;
  Bytes answer;
  std::size_t reads;  // the bytes that came and the read that timed out
};

void PrintTo(const CutAnswer &c, std::ostream *os) { *os << c.name; }

class ReadTimeOut : public Transactions,
                    public testing::WithParamInterface<CutAnswer> {};

// The CRC can no longer match: the first read time-out ends the exchange,
// and the request goes out again one time-out later, not one a byte.
TEST_P(ReadTimeOut, EndsTheExchangeAtOnce) {
  answer(GetParam().answer);
  answer(read_answer(0x01, 500));
  EXPECT_FLOAT_EQ(KELMOR_get_temp(1), 0.0F);
  std::vector<std::string> expected =
      kelmor::fake::exchange_trace(TEMPERATURE_READ, GetParam().reads);
  const auto second = kelmor::fake::exchange_trace(TEMPERATURE_READ, 7);
  expected.insert(expected.end(), second.begin(), second.end());
  const auto drain = kelmor::fake::quiet_drain_trace();
  expected.insert(expected.end(), drain.begin(), drain.end());
  EXPECT_EQ(trace(), expected);
  ASSERT_EQ(bus().write_times_us.size(), 2U);
  EXPECT_LT(bus().write_times_us[1] - bus().write_times_us[0],
            2 * bus().read_timeout_us);
}

INSTANTIATE_TEST_SUITE_P(
    Kelmor, ReadTimeOut,
    testing::Values(
        CutAnswer{"silent_probe", {}, 1},
        CutAnswer{"exception_answer", with_crc({0x01, 0x83, 0x02}), 6},
        CutAnswer{"last_byte_would_pass_as_ff", missing_its_last_byte_ff(), 7}),
    [](const auto &info) { return info.param.name; });

}  // namespace
