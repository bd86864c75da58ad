// The cross-built kelmor-poll on an emulated Raspberry Pi 2 with Debian's
// armhf kernel (tools/emulated-pi/boot): its real GPIO and UART drivers, the
// simulated probe on the host at the far end of the PL011. One boot runs every
// check of the guest script (guest-init.sh); the tests below read its report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "guest_report.h"
#include "harness.h"

namespace kelmor::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kCycles = 3;
constexpr int kTxden1 = 27;
constexpr int kTxden2 = 22;
// A request's eight bytes at 9600 baud, 8N1, less one character: TXDEN_1
// stays low at least this long. QEMU's PL011 sends at once, so its report of
// an empty transmitter ends the wait as soon as the program asks.
constexpr double kEarliestReleaseSeconds = 7 * 10 / 9600.0;

// The ARM build whose programs run in the guest.
std::string arm_build() {
  const char *dir = std::getenv("KELMOR_ARM_BUILD_DIR");
  return dir != nullptr ? dir : KELMOR_SOURCE_DIR "/build-arm";
}

// The guest's report, and its whole console for a failure's message.
struct Report : test::GuestReport {
  std::vector<SimLogLine> sim_log;
  std::string console;
};

// The frames that the direct serial driver applies, in order, and what the
// PL011 then holds. Each follows another so that the bits a frame must change
// were set before; "93x" is refused and leaves the port as it was.
struct FrameRow {
  const char *frame;
  const char *port;  // as kelmor-pi-helper prints it
};
const std::vector<FrameRow> kFrameRows = {
    {"81o", "applied=1 cs8 parenb parodd -cstopb inpck"},
    {"72e", "applied=1 cs7 parenb -parodd cstopb inpck"},
    {"71O", "applied=1 cs7 parenb parodd -cstopb inpck"},
    {"82S", "applied=1 cs8 -parenb parodd cstopb inpck"},
    {"61n", "applied=1 cs6 -parenb parodd -cstopb -inpck"},
    {"51E", "applied=1 cs5 parenb -parodd -cstopb inpck"},
    {"93x", "applied=0 cs5 parenb -parodd -cstopb inpck"},  // data size
    {"82s", "applied=1 cs8 -parenb -parodd cstopb inpck"},
};

// Boots the emulated Pi once with program as its kelmor-poll, the simulated
// probe at address 252 on the PL011, and every check.
Report boot_pi(const std::string &program) {
  Simulator sim({"--addr", "252"});
  std::string frames;
  for (const FrameRow &row : kFrameRows) {
    frames += (frames.empty() ? "" : ",") + std::string(row.frame);
  }
  Process pi(
      {KELMOR_SOURCE_DIR "/tools/emulated-pi/boot", "--init",
       KELMOR_SOURCE_DIR "/tests/pi/guest-init.sh", "--serial", sim.pty(),
       "--add", program + ":/usr/bin/kelmor-poll", "--add",
       arm_build() + "/tests/pi/kelmor-pi-helper:/usr/bin/kelmor-pi-helper",
       "--", "kelmor.checks=poll,busy,noaccess,frames,debian,turn",
       "kelmor.cycles=" + std::to_string(kCycles), "kelmor.frames=" + frames},
      true);
  // A boot takes some 15 s, the checks some 10 s more.
  pi.wait_for_output("@@kelmor done", 240s);
  pi.wait_exit(30s);
  Report report{
      test::parse_guest_report(pi.output(), "@@kelmor "), {}, pi.output()};
  report.sim_log = sim.log();
  return report;
}

// The one boot's report, made by the first test that asks.
const Report *report_of_boot = nullptr;
std::string skipped;

class EmulatedPi : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // KELMOR_PI_PROGRAM: another kelmor-poll to run, e.g. the one unpacked
    // from the armhf package.
    const char *chosen = std::getenv("KELMOR_PI_PROGRAM");
    const std::string program =
        chosen != nullptr ? chosen : arm_build() + "/app/kelmor-poll";
    std::printf("kelmor-poll in the guest: %s\n", program.c_str());
    if (access(program.c_str(), X_OK) != 0) {
      skipped = "no ARM build at " + arm_build() +
                " (tools/test-arm.sh makes it; KELMOR_ARM_BUILD_DIR names "
                "another)";
      return;
    }
    report_of_boot = new Report(boot_pi(program));
  }
  void SetUp() override {
    if (!skipped.empty()) {
      GTEST_SKIP() << skipped;
    }
    ASSERT_EQ(report().values.count("done "), 1U)
        << "the guest did not finish its checks; console:\n"
        << report().console;
  }
  static const Report &report() { return *report_of_boot; }
};

// The global number of a BCM line in the kernel's GPIO listings and events.
int line_number(const Report &report, int bcm) {
  return std::stoi(report.one("setup gpio-base")) + bcm;
}

TEST_F(EmulatedPi, PollPrintsExactlyItsCyclesAndStopsOnCtrlC) {
  EXPECT_EQ(report().status("poll"), 0);
  EXPECT_EQ(report().output("poll", "stdout"),
            std::string(kStartup) + cycle_text(252, "23.5", 253) +
                cycle_text(253, "23.5", 1) + cycle_text(1, "23.5", 2) +
                kStopLine);
  EXPECT_EQ(report().output("poll", "stderr"), "")
      << "on a Pi nothing is simulated";
}

// The poll check's cycles come first; later checks poll on from there.
TEST_F(EmulatedPi, RequestsReachTheProbeWholeAndWalkTheAddresses) {
  const Bytes query = address_query();
  const std::vector<Bytes> poll_cycles{
      query, temperature_read(252), address_write(252, 253),
      query, temperature_read(253), address_write(253, 1),
      query, temperature_read(1),   address_write(1, 2)};
  std::vector<Bytes> frames = received_frames(report().sim_log);
  ASSERT_GE(frames.size(), poll_cycles.size());
  frames.resize(poll_cycles.size());
  EXPECT_EQ(frames, poll_cycles);
}

TEST_F(EmulatedPi, DirectionPinsAreKelmorPollsOutputsAndHighBetweenCycles) {
  const std::vector<std::string> samples = report().all("poll gpio");
  ASSERT_EQ(samples.size(), 2U * kCycles);
  for (int i = 0; i < 2 * kCycles; i++) {
    const std::string &sample = samples[static_cast<std::size_t>(i)];
    // Listed by global number, BCM 22 before 27.
    const int bcm = i % 2 == 0 ? kTxden2 : kTxden1;
    EXPECT_EQ(
        sample.rfind("gpio-" + std::to_string(line_number(report(), bcm)) +
                         " (GPIO" + std::to_string(bcm) + " ",
                     0),
        0U)
        << sample;
    EXPECT_NE(sample.find("|kelmor-poll "), std::string::npos) << sample;
    EXPECT_NE(sample.find(") out hi"), std::string::npos) << sample;
  }
}

struct LevelSet {
  double seconds;
  int level;
};

// The levels set on one line, as the kernel's GPIO events of a check
// recorded them, and whether the line was made an output.
std::vector<LevelSet> levels_of(const Report &report, int line,
                                bool *made_output,
                                const std::string &check = "poll") {
  std::vector<LevelSet> levels;
  *made_output = false;
  for (const std::string &event : report.all(check + " trace")) {
    std::istringstream words(event);
    double seconds = 0;
    std::string kind;
    int number = -1;
    std::string what;
    words >> seconds >> kind >> number >> what;
    if (number != line) {
      continue;
    }
    if (kind == "gpio_direction:" && what == "out") {
      *made_output = true;
    } else if (kind == "gpio_value:" && what == "set") {
      int level = -1;
      words >> level;
      levels.push_back({seconds, level});
    }
  }
  return levels;
}

// The levels set on a BCM pin that the program made an output.
std::vector<LevelSet> output_levels(const Report &report, int bcm) {
  bool output = false;
  std::vector<LevelSet> levels =
      levels_of(report, line_number(report, bcm), &output);
  EXPECT_TRUE(output) << "GPIO" << bcm << " made an output";
  return levels;
}

TEST_F(EmulatedPi, Txden1IsLowWhileEachRequestIsSentAndHighOtherwise) {
  const std::vector<LevelSet> txden1 = output_levels(report(), kTxden1);
  ASSERT_FALSE(txden1.empty());
  EXPECT_EQ(txden1.front().level, 1) << "claimed high: no glitch to transmit";
  EXPECT_EQ(txden1.back().level, 1) << "left listening at the stop";
  int lows = 0;
  for (std::size_t i = 0; i + 1 < txden1.size(); i++) {
    if (txden1[i].level == 0) {
      lows++;
      EXPECT_EQ(txden1[i + 1].level, 1) << "set " << i + 1;
      EXPECT_GE(txden1[i + 1].seconds - txden1[i].seconds,
                kEarliestReleaseSeconds)
          << "low until the request can have left the wire, set " << i;
    }
  }
  EXPECT_EQ(lows, 3 * kCycles) << "low once for every request";
}

// The PL011's driver answers TIOCSERGETLSR: asked right after the write, it
// is asked again from one character before the request's wire time on until
// it says twice in a row that its transmitter is empty (it does at once). A
// port that cannot tell (a pty) is asked once and gets the timed release.
TEST_F(EmulatedPi, Txden1IsReleasedWhenTheUartSaysItIsEmpty) {
  EXPECT_EQ(report().status("turn"), 0);
  std::vector<double> asked;
  std::string events;
  for (const std::string &event : report().all("turn trace")) {
    if (event.find(" sys_ioctl(") != std::string::npos) {
      asked.push_back(std::stod(event));
    }
    events += event + "\n";
  }
  bool output = false;
  const std::vector<LevelSet> txden1 =
      levels_of(report(), line_number(report(), kTxden1), &output, "turn");
  int lows = 0;
  for (std::size_t i = 0; i + 1 < txden1.size(); i++) {
    if (txden1[i].level != 0) {
      continue;
    }
    lows++;
    std::vector<double> while_low;
    for (const double at : asked) {
      if (at >= txden1[i].seconds && at <= txden1[i + 1].seconds) {
        while_low.push_back(at);
      }
    }
    ASSERT_GE(while_low.size(), 3U) << "request " << lows << "\n" << events;
    EXPECT_GE(while_low[1] - txden1[i].seconds, kEarliestReleaseSeconds)
        << "request " << lows;
  }
  EXPECT_EQ(lows, 3) << "one cycle";
}

TEST_F(EmulatedPi, Txden2IsOnlyEverSetHigh) {
  const std::vector<LevelSet> txden2 = output_levels(report(), kTxden2);
  ASSERT_FALSE(txden2.empty());
  for (const LevelSet &set : txden2) {
    EXPECT_EQ(set.level, 1) << "at " << set.seconds << " s";
  }
}

// How the stand-in fails on a real chip: standard output as the program
// printed it, then the reason on standard error and status 1.
struct StartFailure {
  const char *check;  // of the guest script
  const char *stdout_text;
  const char *stderr_text;
};
const StartFailure kStartFailures[] = {
    // Another program holds GPIO27: the pins are claimed once the port is
    // the program's.
    {"busy",
     "set wiringPi lib success  !!! \r\nCurrent environment: Raspbian\r\n"
     "set uart success  !!! \r\nset uart success  !!! \r\n",
     "kelmor-poll: GPIO27: cannot claim line 27 of /dev/gpiochip0 "
     "(pinctrl-bcm2835): Device or resource busy\n"},
    // A user who may not open the chip.
    {"noaccess", "set wiringPi lib failed\t!!! \r\n",
     "kelmor-poll: cannot open /dev/gpiochip0 (pinctrl-bcm2835): "
     "Permission denied\n"},
};

TEST_F(EmulatedPi, AChipOrLineThatCannotBeHadEndsTheStartWithItsReason) {
  for (const StartFailure &failure : kStartFailures) {
    SCOPED_TRACE(failure.check);
    EXPECT_EQ(report().status(failure.check), 1);
    EXPECT_EQ(report().output(failure.check, "stdout"), failure.stdout_text);
    EXPECT_EQ(report().output(failure.check, "stderr"), failure.stderr_text);
  }
}

// A pty keeps neither data size nor parity enable; the PL011 keeps both.
TEST_F(EmulatedPi, TheUartHoldsEveryFrameThatTheDirectDriverSets) {
  EXPECT_EQ(report().status("frames"), 0);
  const std::vector<std::string> rows = report().all("frames row");
  ASSERT_EQ(rows.size(), kFrameRows.size());
  for (std::size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i],
              std::string(kFrameRows[i].frame) + " " + kFrameRows[i].port);
  }
  EXPECT_EQ(report().output("frames", "stderr"), "Unsupported data size.\n");
}

// The model comes from the kernel's own device tree for the Pi 2.
TEST_F(EmulatedPi, DebiansIssueOnAPiPollsAsOnRaspbian) {
  EXPECT_EQ(report().one("debian model"), "Raspberry Pi 2 Model B");
  EXPECT_EQ(report().status("debian"), 0);
  const std::string out = report().output("debian", "stdout");
  std::string started = kStartup;
  started.replace(started.find("Raspbian"), 8, "Debian");
  EXPECT_EQ(out.substr(0, started.size()), started) << out;
  EXPECT_NE(out.find("temperature= 23.5 \r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), sizeof kStopLine - 1)),
            kStopLine);
  EXPECT_EQ(report().output("debian", "stderr"), "");
}

}  // namespace
}  // namespace kelmor::e2e
