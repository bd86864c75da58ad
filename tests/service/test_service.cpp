// What systemd and the node exporter learn of a run: the notifications the
// service manager's socket receives and the metrics file in the runtime
// directory, from the calls of the program's start, its polling and its
// stop, and from the probe transactions on a faked bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "DEV_Config.h"
#include "KELMOR.h"
#include "Metrics.h"
#include "Service.h"
#include "fake_device.h"
#include "notify_socket.h"
#include "proc_info.h"

namespace {

using kelmor::fake::bus;
using kelmor::fake::Bytes;
using kelmor::fake::with_crc;
using kelmor::test::NotifySocket;
using kelmor::test::TempDir;

constexpr uint64_t kSecond = 1000000;

class Service : public testing::Test {
 protected:
  void SetUp() override {
    kelmor::fake::reset();
    setenv("NOTIFY_SOCKET", manager_.name().c_str(), 1);
    setenv("RUNTIME_DIRECTORY", runtime_.path().c_str(), 1);
    SERVICE_init(DEV_Time_us);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("RUNTIME_DIRECTORY");
    SERVICE_init(DEV_Time_us);
  }
  std::string metrics() const {
    return kelmor::test::read_text(runtime_.path(METRICS_FILE));
  }
  bool has_metrics() const {
    return access(runtime_.path(METRICS_FILE).c_str(), F_OK) == 0;
  }
  // The sample line of a series, "" when the file has none.
  std::string sample(const std::string &series) const {
    std::istringstream lines(metrics());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(series + " ", 0) == 0) {
        return line.substr(series.size() + 1);
      }
    }
    return "";
  }
  static std::string exchanges(const char *transaction, const char *outcome) {
    return std::string("kelmor_exchanges_total{transaction=\"") + transaction +
           "\",outcome=\"" + outcome + "\"}";
  }
  NotifySocket manager_{NotifySocket::Kind::kPath};
  TempDir runtime_;
};

TEST_F(Service, ReadyOnceThePortIsOpenWithTheCountersButNoReading) {
  EXPECT_FALSE(has_metrics());
  SERVICE_ready();
  EXPECT_EQ(manager_.next(), "READY=1\nSTATUS=waiting for the first reading");
  EXPECT_EQ(sample(exchanges("address_query", "valid")), "0");
  EXPECT_EQ(sample("kelmor_temperature_celsius"), "");
}

TEST_F(Service, AReadingIsTheStatusAndTheGaugesWithItsTime) {
  SERVICE_ready();
  manager_.pending();
  const time_t before = time(nullptr);
  SERVICE_reading(2, 23.5F);
  const time_t after = time(nullptr);
  EXPECT_EQ(manager_.next(), "STATUS=address 2: 23.5 °C");
  EXPECT_EQ(sample("kelmor_temperature_celsius"), "23.5");
  EXPECT_EQ(sample("kelmor_probe_address"), "2");
  const double stamp = std::stod(sample("kelmor_reading_timestamp_seconds"));
  EXPECT_GE(stamp, static_cast<double>(before));
  EXPECT_LE(stamp, static_cast<double>(after + 1));
}

// Every exchange keeps the watchdog alive, a failed one too; from a whole
// second without a valid answer the status says what the program waits for
// and how old the last reading is.
TEST_F(Service, EveryExchangeFeedsTheWatchdogAndALongWaitIsTheStatus) {
  SERVICE_ready();
  SERVICE_reading(2, 23.5F);
  manager_.pending();
  SERVICE_exchanged(SERVICE_ADDRESS_QUERY, SERVICE_VALID, 255, 0);
  SERVICE_exchanged(SERVICE_TEMPERATURE_READ, SERVICE_BAD_CRC, 2, 30000);
  SERVICE_exchanged(SERVICE_TEMPERATURE_READ, SERVICE_NO_ANSWER, 2,
                    65 * kSecond + 1);
  SERVICE_exchanged(SERVICE_TEMPERATURE_READ, SERVICE_NO_ANSWER, 2,
                    65 * kSecond + 2);
  EXPECT_EQ(manager_.pending(),
            (std::vector<std::string>{
                "WATCHDOG=1", "WATCHDOG=1",
                "WATCHDOG=1\nSTATUS=no valid answer from the probe for 65 s "
                "(temperature read at address 2); last reading 23.5 °C at "
                "address 2, 0 s ago",
                "WATCHDOG=1\n"}));
  EXPECT_EQ(sample(exchanges("address_query", "valid")), "1");
  EXPECT_EQ(sample(exchanges("temperature_read", "bad_crc")), "1");
  EXPECT_EQ(sample(exchanges("temperature_read", "no_answer")), "2");
}

TEST_F(Service, WithNoReadingYetTheWaitAloneIsTheStatus) {
  SERVICE_ready();
  manager_.pending();
  SERVICE_exchanged(SERVICE_ADDRESS_QUERY, SERVICE_NO_ANSWER, 255,
                    10 * kSecond);
  EXPECT_EQ(manager_.next(),
            "WATCHDOG=1\nSTATUS=no valid answer from the probe for 10 s "
            "(address query at address 255)");
}

TEST_F(Service, AnUnknownBoardIsNeverReadyAndSaysWhy) {
  SERVICE_halted();
  EXPECT_EQ(manager_.next(), "STATUS=unknown board: waiting for Ctrl-C");
  EXPECT_TRUE(manager_.pending().empty());
  EXPECT_FALSE(has_metrics());
}

TEST_F(Service, StoppingTakesTheReadingAway) {
  SERVICE_ready();
  SERVICE_reading(2, 23.5F);
  manager_.pending();
  SERVICE_stopping();
  EXPECT_EQ(manager_.next(), "STOPPING=1");
  EXPECT_FALSE(has_metrics());
}

// A stop that lands while a text is being written, its temporary file made
// but not yet renamed, leaves that file no more than the last one.
TEST_F(Service, AStopDuringAWriteLeavesNoTemporaryFile) {
  SERVICE_ready();
  std::ofstream(runtime_.path(METRICS_TEMP_FILE)) << "# HELP kelmor_";
  SERVICE_stopping();
  EXPECT_FALSE(has_metrics());
  EXPECT_NE(access(runtime_.path(METRICS_TEMP_FILE).c_str(), F_OK), 0);
}

// A probe that trickles its answer keeps the program busy for as long as
// its bytes come. Each byte is progress: from 5 s after the last WATCHDOG=1
// the next one feeds the watchdog, so no two are more than that and a read
// time-out apart (15 s), however long the answer takes. A healthy answer's
// bytes feed nothing of their own: one WATCHDOG=1 an exchange.
struct Trickle {
  const char *name;
  uint64_t byte_gap_us;
  // Their times on the bus's clock, the exchange's own last.
  std::vector<uint64_t> feeds_us;
};

void PrintTo(const Trickle &trickle, std::ostream *out) {
  *out << trickle.name;
}

class ServiceTrickle : public Service,
                       public testing::WithParamInterface<Trickle> {};

TEST_P(ServiceTrickle, TheWatchdogIsFedWhileTheBytesCome) {
  constexpr uint64_t kWorstGapUs = 15 * kSecond;
  bus().byte_gap_us = GetParam().byte_gap_us;
  bus().answers = {with_crc({0x02, 0x03, 0x02, 0x02, 0xDF})};
  std::vector<uint64_t> feeds_us;
  const auto stamp = [&] {
    for (const std::string &message : manager_.pending()) {
      if (message.rfind("WATCHDOG=1", 0) == 0) {
        feeds_us.push_back(bus().now_us);
      }
    }
  };
  bus().on_read = stamp;
  EXPECT_FLOAT_EQ(KELMOR_get_temp(2), 23.5F);
  stamp();
  bus().on_read = nullptr;

  EXPECT_EQ(feeds_us, GetParam().feeds_us);
  uint64_t last_us = 0;  // the start
  for (const uint64_t at_us : feeds_us) {
    EXPECT_LE(at_us - last_us, kWorstGapUs) << at_us;
    last_us = at_us;
  }
}

// Before the first byte: the frame gap since the port opened (4 ms) and the
// request's timed turn-round (9.375 ms).
constexpr uint64_t kTurn = 4000 + 9375;

INSTANTIATE_TEST_SUITE_P(
    Service, ServiceTrickle,
    testing::Values(Trickle{"healthy", 1042, {kTurn + 7 * 1042}},
                    Trickle{"a_byte_every_2_s",
                            2 * kSecond,
                            {kTurn + 6 * kSecond, kTurn + 12 * kSecond,
                             kTurn + 14 * kSecond}},
                    Trickle{
                        "a_byte_every_9_5_s",
                        9500000,
                        {kTurn + 9500000, kTurn + 19000000, kTurn + 28500000,
                         kTurn + 38000000, kTurn + 47500000, kTurn + 57000000,
                         kTurn + 66500000, kTurn + 66500000}}),
    [](const testing::TestParamInfo<Trickle> &info) {
      return info.param.name;
    });

// Started from a shell: no socket, no runtime directory, nothing written,
// not even where the program runs.
TEST(ServiceOff, WithoutTheServiceManagersEnvironmentNothingHappens) {
  NotifySocket manager(NotifySocket::Kind::kPath);
  TempDir cwd;
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  unsetenv("NOTIFY_SOCKET");
  unsetenv("RUNTIME_DIRECTORY");
  SERVICE_init(DEV_Time_us);
  SERVICE_ready();
  SERVICE_reading(2, 23.5F);
  SERVICE_exchanged(SERVICE_ADDRESS_QUERY, SERVICE_NO_ANSWER, 255,
                    70 * kSecond);
  SERVICE_stopping();
  EXPECT_TRUE(manager.pending().empty());
  EXPECT_EQ(std::system("test -z \"$(ls -A)\""), 0)
      << "files in " << cwd.path();
  ASSERT_EQ(chdir(before), 0);
}

// The probe layer counts each exchange by how it ended: an answer cut by a
// read time-out, one with a wrong CRC, a CRC-valid one from another unit, a
// valid one.
TEST_F(Service, TheTransactionsCountEachExchangeByItsOutcome) {
  const Bytes valid = with_crc({0x02, 0x03, 0x02, 0x02, 0xDF});
  Bytes bad_crc = valid;
  bad_crc.back() ^= 0x01;
  const Bytes other_unit = with_crc({0x03, 0x03, 0x02, 0x02, 0xDF});
  bus().answers = {Bytes{0x02, 0x03}, bad_crc, other_unit, valid};
  EXPECT_FLOAT_EQ(KELMOR_get_temp(2), 23.5F);
  EXPECT_EQ(sample(exchanges("temperature_read", "no_answer")), "1");
  EXPECT_EQ(sample(exchanges("temperature_read", "bad_crc")), "1");
  EXPECT_EQ(sample(exchanges("temperature_read", "mismatched")), "1");
  EXPECT_EQ(sample(exchanges("temperature_read", "valid")), "1");
  // The status changed with the time-out alone; the 12-s listen for late
  // answers that the time-out calls for feeds the watchdog every 5 s.
  EXPECT_EQ(manager_.pending(),
            (std::vector<std::string>{
                "WATCHDOG=1\nSTATUS=no valid answer from the probe for 10 s "
                "(temperature read at address 2)",
                "WATCHDOG=1\n", "WATCHDOG=1\n", "WATCHDOG=1", "WATCHDOG=1",
                "WATCHDOG=1"}));
}

}  // namespace
