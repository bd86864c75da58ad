// The Debian package as a user installs it: apt and systemd on the emulated
// Raspberry Pi 3 with a Debian 12 system of the package's architecture
// (tools/emulated-pi/run), the simulated probe on the host at the far end of
// the PL011. One boot runs every check of the guest script
// (guest-checks.sh); the tests below read its report.
// KELMOR_INSTALL_ARCH: armhf or arm64; KELMOR_INSTALL_DEB: the package.
#include <gtest/gtest.h>

#include <sys/wait.h>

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

// The guest script's checks, in order. Its "sched" comparison is a
// measurement, run by hand (docs/service.md), not a check.
const char *const kChecks[] = {"install", "start",    "metrics", "stop",
                               "kill",    "watchdog", "unknown", "lost",
                               "remove",  "nogroup"};

struct Boot {
  test::GuestReport report;
  int status = -1;
  std::string output;
};

std::string env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

Boot boot(const std::string &arch, const std::string &deb) {
  Simulator sim;
  std::vector<std::string> command = {
      KELMOR_SOURCE_DIR "/tools/emulated-pi/run",
      "--arch",
      arch,
      "--script",
      KELMOR_SOURCE_DIR "/tests/install/guest-checks.sh",
      "--serial",
      sim.pty(),
      "--add",
      deb + ":/root/kelmor-poll.deb",
      "--timeout",
      "600",
      "--"};
  command.insert(command.end(), std::begin(kChecks), std::end(kChecks));
  Process run(command, true);
  // The boot takes up to 90 s on two host cores, the checks some 4 min.
  Boot result;
  result.status = run.wait_exit(900s);
  result.output = run.output();
  result.report = test::parse_guest_report(result.output);
  return result;
}

// The console text as the journal keeps it: one entry a line, carriage
// returns and trailing blanks dropped. Less the "set addr error" lines: on
// a loaded host the guest may pause inside a request, the simulator then
// takes it for two frames and does not answer, and the program repeats the
// write, as it should (the e2e tests check that rule).
std::vector<std::string> journal_lines(const std::string &console) {
  std::vector<std::string> lines;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(line.find_last_not_of(" \r") + 1);
    if (line != "set addr error") {
      lines.push_back(line);
    }
  }
  return lines;
}

// The emulated Pi 3's system of the architecture, built now unless cached:
// empty once it is there, else the line that says why it cannot be built on
// this machine (status 77: not root, no_new_privs set by a sandbox, no
// binfmt_misc of its own). A build that fails otherwise fails the boot.
std::string system_unavailable(const std::string &arch) {
  Process image({KELMOR_SOURCE_DIR "/tools/emulated-pi/system-image", arch},
                true);
  const int status = image.wait_exit(900s);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 77) {
    return "";
  }
  std::string reason = image.output();
  while (!reason.empty() && reason.back() == '\n') {
    reason.pop_back();
  }
  return reason.substr(reason.rfind('\n') + 1);
}

const Boot *the_boot = nullptr;
std::string skipped;

class Installed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string arch = env("KELMOR_INSTALL_ARCH");
    const std::string deb = env("KELMOR_INSTALL_DEB");
    if (access(deb.c_str(), R_OK) != 0) {
      skipped = "no package " + deb + " (tools/package.sh writes it)";
      return;
    }
    skipped = system_unavailable(arch);
    if (!skipped.empty()) {
      return;
    }
    std::printf("%s on the emulated Pi 3 (%s)\n", deb.c_str(), arch.c_str());
    the_boot = new Boot(boot(arch, deb));
    // The report for the record, less the values sent as hex; the "done"
    // lines say when each check ended, in seconds since the guest's kernel
    // started.
    std::istringstream lines(the_boot->output);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 200) {
        std::printf("%s\n", line.c_str());
      }
    }
  }
  void SetUp() override {
    if (!skipped.empty()) {
      GTEST_SKIP() << skipped;
    }
    ASSERT_EQ(the_boot->status, 0) << the_boot->output;
  }
  static const test::GuestReport &report() { return the_boot->report; }
  static std::string one(const std::string &key) { return report().one(key); }
};

TEST_F(Installed, EveryCheckRanToItsEndInTime) {
  for (const char *check : kChecks) {
    EXPECT_EQ(report().all(std::string(check) + " done").size(), 1U) << check;
    EXPECT_EQ(one(std::string(check) + " timeout"), "") << check;
  }
}

TEST_F(Installed, AptInstallsItWithTheSystemsLibrariesAndLeavesItOff) {
  EXPECT_EQ(report().status("install"), 0) << report().output("install", "apt");
  EXPECT_EQ(one("install newly"), "1") << report().output("install", "apt");
  EXPECT_NE(one("install depends").find("libc6"), std::string::npos);
  EXPECT_EQ(one("install enabled"), "disabled");
  EXPECT_EQ(one("install active"), "inactive");
}

TEST_F(Installed, EnabledItPollsIntoTheJournal) {
  EXPECT_EQ(report().status("start"), 0);
  EXPECT_EQ(one("start active"), "active");
  EXPECT_EQ(one("start enabled"), "enabled");
  // The walk from the simulator's address 1, as far as the journal got.
  const std::vector<std::string> journal =
      journal_lines(report().output("start", "journal"));
  // The first word of /etc/issue names the environment; on arm64 it is
  // Debian's, and the device tree's model tells the Pi.
  const std::string issue = one("setup issue");
  std::string console = kStartup;
  console.replace(console.find("Raspbian"), 8,
                  issue.substr(0, issue.find(' ')));
  for (int address = 1; address <= 3; address++) {
    console += cycle_text(address, "23.5", address + 1);
  }
  const std::vector<std::string> expected = journal_lines(console);
  ASSERT_GE(journal.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(journal.begin(),
                                     journal.begin() + expected.size()),
            expected);
}

// The program said it was ready once the port was open, and its status is
// the reading, as systemctl status shows it.
TEST_F(Installed, SystemdKnowsItIsReadyWhatItReadAndWatchesIt) {
  EXPECT_EQ(one("start type"), "notify");
  EXPECT_EQ(one("start watchdog"), "30s");
  const std::string status = one("start status-text");
  EXPECT_EQ(status.substr(0, 8), "address ") << status;
  EXPECT_EQ(status.substr(status.find(':')), ": 23.5 °C") << status;
}

// Debian's node exporter, installed beside the package and configured by no
// one, serves the reading and the counters through the package's link.
TEST_F(Installed, TheNodeExporterServesTheReading) {
  EXPECT_EQ(one("metrics exporter"), "active");
  const std::string kelmor = report().output("metrics", "kelmor");
  EXPECT_NE(kelmor.find("\nkelmor_temperature_celsius 23.5\n"),
            std::string::npos)
      << kelmor;
  EXPECT_NE(kelmor.find("\nkelmor_probe_address "), std::string::npos);
  EXPECT_NE(kelmor.find("\nkelmor_reading_timestamp_seconds "),
            std::string::npos);
  EXPECT_NE(kelmor.find("kelmor_exchanges_total{outcome=\"valid\","
                        "transaction=\"temperature_read\"} "),
            std::string::npos)
      << kelmor;
  EXPECT_EQ(one("metrics scrape-error"), "0");
  EXPECT_EQ(one("metrics link"), "/run/kelmor-poll/kelmor-poll.prom");
  EXPECT_EQ(one("metrics file"), "kelmor-poll 644");
}

TEST_F(Installed, AStoppedServiceServesNoReading) {
  EXPECT_EQ(report().output("stop", "metrics"), "");
}

// A process that makes no progress (here SIGSTOP) sends no WATCHDOG=1.
TEST_F(Installed, TheWatchdogEndsAHungProgramAndItPollsAgain) {
  EXPECT_EQ(one("watchdog restarts"), "1");
  // WatchdogSec=30 after the last WATCHDOG=1 (at most a 2-s pause before the
  // stop), then RestartSec=5 and the start itself.
  EXPECT_GE(std::stod(one("watchdog seconds")), 30.0);
  EXPECT_LT(std::stod(one("watchdog seconds")), 60.0);
  const std::string journal = report().output("watchdog", "journal");
  EXPECT_NE(journal.find("Watchdog timeout"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Failed with result 'watchdog'"), std::string::npos)
      << journal;
  EXPECT_EQ(one("watchdog old-alive"), "no");
  EXPECT_EQ(one("watchdog active"), "active");
}

// Another /etc/issue and device-tree model, bound over the real ones for the
// service: the program halts, never says ready, and its status says why;
// systemd's start time-out ends it and it is tried again.
TEST_F(Installed, OnAnUnknownBoardItIsNeverReadyAndItsStatusSaysWhy) {
  EXPECT_EQ(one("unknown state"), "activating start");
  EXPECT_EQ(one("unknown status-text"), "unknown board: waiting for Ctrl-C");
  EXPECT_EQ(one("unknown timed-out"), "1");
}

TEST_F(Installed, ItRunsAsADynamicUserInTheUnitsGroupsWithoutPrivileges) {
  EXPECT_EQ(one("start user"), "kelmor-poll");
  const int uid = std::stoi(one("start uid"));
  // systemd's range of dynamic users.
  EXPECT_GE(uid, 61184);
  EXPECT_LE(uid, 65519);
  // The user's own group, then the unit's.
  EXPECT_EQ(one("start groups"), "dialout gpio kelmor-poll");
  EXPECT_EQ(one("start capabilities"), "0000000000000000");
  EXPECT_EQ(one("start seccomp"), "2") << "a system call filter";
}

TEST_F(Installed, ItHoldsThePortAndBothDirectionPins) {
  const std::string devices = one("start devices");
  EXPECT_NE(devices.find("/dev/ttyAMA0 "), std::string::npos) << devices;
  EXPECT_NE(devices.find("/dev/gpiochip0 "), std::string::npos) << devices;
  const std::vector<std::string> lines = report().all("start gpioinfo");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "line 22: \"GPIO22\" \"kelmor-poll\" output active-high [used]");
  EXPECT_EQ(lines[1],
            "line 27: \"GPIO27\" \"kelmor-poll\" output active-high [used]");
}

TEST_F(Installed, StopIsACleanStopThatLeavesTheBusListening) {
  EXPECT_EQ(report().status("stop"), 0);
  EXPECT_EQ(one("stop last"), "Handler:Program stop");
  // ExecMainCode 1: CLD_EXITED.
  EXPECT_EQ(one("stop state"), "inactive success 1 0");
  // Released, the pin controller makes it an input again; the level stays.
  EXPECT_EQ(one("stop pin27"), "gpio_in hi");
}

TEST_F(Installed, AKilledProgramIsBackWithinSixSecondsAndPollsAgain) {
  EXPECT_EQ(one("kill restarts"), "1");
  // RestartSec=5, then the start itself.
  EXPECT_GE(std::stod(one("kill seconds")), 5.0);
  EXPECT_LT(std::stod(one("kill seconds")), 8.0);
  EXPECT_GE(std::stoi(one("kill readings")), 1);
}

TEST_F(Installed, ALostSerialDeviceEndsInARestartNotABusyLoop) {
  EXPECT_GE(std::stoi(one("lost restarts")), 1);
  EXPECT_EQ(one("lost old-alive"), "no");
  EXPECT_NE(report().output("lost", "lines").find("ttySC1"), std::string::npos)
      << report().output("lost", "lines");
  EXPECT_EQ(one("lost active"), "active") << "polls again once it is back";
}

TEST_F(Installed, RemoveStopsAndDisablesItAndPurgeLeavesNothing) {
  EXPECT_EQ(report().status("remove"), 0);
  EXPECT_EQ(one("remove active"), "inactive");
  EXPECT_EQ(one("remove links"), "");
  EXPECT_EQ(one("remove purge-status"), "0");
  EXPECT_EQ(one("remove dpkg"), "forgotten");
  EXPECT_EQ(one("remove left"), "");
}

TEST_F(Installed, WithoutAGpioGroupThePackageMakesOneAndTheUnitStarts) {
  EXPECT_EQ(one("nogroup chip-before"), "root 600");
  EXPECT_EQ(one("nogroup install-status"), "0");
  EXPECT_EQ(one("nogroup chip"), "gpio 660");
  EXPECT_EQ(one("nogroup active"), "active");
  EXPECT_EQ(one("nogroup groups"), "dialout gpio kelmor-poll");
}

TEST_F(Installed, ItRunsAtTheLowestRealTimePriorityThatTheUnitSets) {
  EXPECT_EQ(one("start policy"), "SCHED_FIFO");
  EXPECT_EQ(one("start priority"), "1");
}

TEST_F(Installed, TheStartLogsNothingAboutAMissingGpiomem) {
  EXPECT_EQ(one("start gpiomem"), "0");
}

}  // namespace
}  // namespace kelmor::e2e
