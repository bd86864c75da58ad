// The Debian package as a user installs it: from a signed apt repository,
// with apt and systemd on the emulated Raspberry Pi 3 with a Debian system
// of the package's architecture (tools/emulated-pi/run), the simulated probe
// on the host at the far end of the PL011. One boot runs every check of the
// guest script (guest-checks.sh); the tests below read its report.
// KELMOR_INSTALL_RELEASE: bookworm (Debian 12) or trixie (Debian 13);
// KELMOR_INSTALL_ARCH: armhf or arm64; KELMOR_INSTALL_DEB: the package;
// KELMOR_INSTALL_OLDER_DEB: the same at an older version, which is installed
// first and then upgraded.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guest_report.h"
#include "harness.h"
#include "temp_dir.h"

namespace kelmor::e2e {
namespace {

using namespace std::chrono_literals;

// The guest script's checks, in order. Its "sched" comparison is a
// measurement, run by hand (docs/service.md), not a check.
const char *const kChecks[] = {
    "repository",  "install",  "start",   "metrics", "stop",
    "kill",        "watchdog", "unknown", "lost",    "upgrade",
    "autopkgtest", "remove",   "nogroup"};

struct Boot {
  test::GuestReport report;
  int status = -1;
  std::string output;
};

std::string env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "kelmor-poll_1.0.0-1_arm64.deb" gives "1.0.0-1".
std::string deb_version(const std::string &deb) {
  const std::string name = deb.substr(deb.rfind('/') + 1);
  const size_t start = name.find('_') + 1;
  return name.substr(start, name.rfind('_') - start);
}

// The signed apt repository of both packages (make-repository.sh), as an
// archive in dir; empty when it could not be made.
std::string make_repository(const test::TempDir &dir, const std::string &arch,
                            const std::string &deb, const std::string &older) {
  Process made({KELMOR_SOURCE_DIR "/tests/install/make-repository.sh", arch,
                dir.path("repository"), deb, older},
               true);
  if (made.wait_exit(60s) != 0) {
    ADD_FAILURE() << "make-repository.sh failed: " << made.output();
    return "";
  }
  return dir.path("repository.tar");
}

Boot boot(const std::string &release, const std::string &arch,
          const std::string &deb, const std::string &older) {
  Boot result;
  test::TempDir dir;
  const std::string repository = make_repository(dir, arch, deb, older);
  if (repository.empty()) {
    return result;
  }
  std::ofstream(dir.path("versions"))
      << deb_version(older) << ' ' << deb_version(deb) << '\n';
  std::ofstream(dir.path("clock")) << std::time(nullptr) << '\n';
  Simulator sim;
  const std::string tests = KELMOR_SOURCE_DIR "/debian/tests/";
  std::vector<std::string> command = {
      KELMOR_SOURCE_DIR "/tools/emulated-pi/run",
      "--release",
      release,
      "--arch",
      arch,
      "--script",
      KELMOR_SOURCE_DIR "/tests/install/guest-checks.sh",
      "--serial",
      sim.pty(),
      "--add",
      repository + ":/root/repo.tar",
      "--add",
      dir.path("versions") + ":/root/versions",
      "--add",
      dir.path("clock") + ":/root/clock",
      "--add",
      tests + "control:/root/debian-tests/control",
      "--add",
      tests + "service:/root/debian-tests/service",
      "--timeout",
      "720",
      "--"};
  command.insert(command.end(), std::begin(kChecks), std::end(kChecks));
  Process run(command, true);
  // The boot takes up to 90 s on two host cores, the checks some 5 min.
  result.status = run.wait_exit(1020s);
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

// The emulated Pi 3's system of the release and the architecture, built now
// unless cached:
// empty once it is there, else the line that says why it cannot be built on
// this machine (status 77: not root, no_new_privs set by a sandbox, no
// binfmt_misc of its own). A build that fails otherwise fails the boot.
std::string system_unavailable(const std::string &release,
                               const std::string &arch) {
  Process image(
      {KELMOR_SOURCE_DIR "/tools/emulated-pi/system-image", arch, release},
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

// gpioinfo's line of a pin that the program holds as an output, as libgpiod
// 1.6 (Debian 12) or 2 (Debian 13) prints it.
std::string held_output(int pin) {
  const std::string line =
      "line " + std::to_string(pin) + ": \"GPIO" + std::to_string(pin) + "\" ";
  if (env("KELMOR_INSTALL_RELEASE") == "bookworm") {
    return line + "\"kelmor-poll\" output active-high [used]";
  }
  return line + "output consumer=\"kelmor-poll\"";
}

const Boot *the_boot = nullptr;
std::string skipped;

class Installed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string release = env("KELMOR_INSTALL_RELEASE");
    const std::string arch = env("KELMOR_INSTALL_ARCH");
    const std::string deb = env("KELMOR_INSTALL_DEB");
    const std::string older = env("KELMOR_INSTALL_OLDER_DEB");
    for (const std::string &package : {deb, older}) {
      if (access(package.c_str(), R_OK) != 0) {
        skipped = "no package " + package + " (tools/package.sh writes it)";
        return;
      }
    }
    skipped = system_unavailable(release, arch);
    if (!skipped.empty()) {
      return;
    }
    std::printf("%s, upgraded to %s, on the emulated Pi 3 (%s %s)\n",
                older.c_str(), deb.c_str(), release.c_str(), arch.c_str());
    the_boot = new Boot(boot(release, arch, deb, older));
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

// apt verifies the repository's signature with the key that the source
// line names, or refuses it.
TEST_F(Installed, AptTakesTheSignedRepositoryWithBothVersions) {
  EXPECT_EQ(report().status("repository"), 0)
      << report().output("repository", "apt");
  EXPECT_EQ(report().output("repository", "apt").find("NO_PUBKEY"),
            std::string::npos);
  const std::string versions = one("repository versions");
  EXPECT_NE(versions.find(deb_version(env("KELMOR_INSTALL_DEB")) + " "),
            std::string::npos)
      << versions;
  EXPECT_NE(versions.find(deb_version(env("KELMOR_INSTALL_OLDER_DEB")) + " "),
            std::string::npos)
      << versions;
}

TEST_F(Installed, AptInstallsItWithTheSystemsLibrariesAndLeavesItOff) {
  EXPECT_EQ(report().status("install"), 0) << report().output("install", "apt");
  EXPECT_EQ(one("install version"),
            deb_version(env("KELMOR_INSTALL_OLDER_DEB")));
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
// one, serves the reading and the counters through the service's link.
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

TEST_F(Installed, AStoppedServiceServesNoReadingAndLeavesNoLink) {
  EXPECT_EQ(report().output("stop", "metrics"), "");
  EXPECT_EQ(one("stop link"), "none");
}

// apt upgrade of the running, enabled service: debhelper's postinst
// try-restarts it, so its main process is a new one running the file that
// the new package installed (not the old, unlinked one), after one start,
// and it polls on into the journal and the metrics.
TEST_F(Installed, AnUpgradeRestartsTheRunningServiceOntoTheNewProgram) {
  EXPECT_EQ(report().status("upgrade"), 0) << report().output("upgrade", "apt");
  EXPECT_EQ(one("upgrade version"), deb_version(env("KELMOR_INSTALL_DEB")));
  EXPECT_EQ(one("upgrade new-process"), "yes");
  EXPECT_EQ(one("upgrade old-alive"), "no");
  EXPECT_EQ(one("upgrade exe"), "/usr/bin/kelmor-poll");
  EXPECT_EQ(one("upgrade same-file"), "yes");
  EXPECT_EQ(one("upgrade starts"), "1");
  // The stop, the start and the first exchanges: one cycle is 2 s.
  EXPECT_LT(std::stod(one("upgrade gap")), 15.0);
  EXPECT_EQ(one("upgrade metrics"), "1");
  EXPECT_EQ(one("upgrade active"), "active");
  EXPECT_EQ(one("upgrade enabled"), "enabled");
}

// debian/tests/control's tests on this testbed, the package installed.
TEST_F(Installed, TheAutopkgtestsPass) {
  EXPECT_EQ(one("autopkgtest service"), "0")
      << report().output("autopkgtest", "service-output");
  const std::string output = report().output("autopkgtest", "service-output");
  EXPECT_NE(output.find("systemd-analyze verify: ok\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("temperature= 23.5"), std::string::npos) << output;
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
  EXPECT_EQ(lines[0], held_output(22));
  EXPECT_EQ(lines[1], held_output(27));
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

// Removing keeps the user's enablement link, as Debian keeps what the
// administrator set until the purge.
TEST_F(Installed, RemoveStopsItAndPurgeLeavesNothingButTheGroup) {
  EXPECT_EQ(report().status("remove"), 0);
  EXPECT_EQ(one("remove active"), "inactive");
  EXPECT_EQ(one("remove kept"),
            "/etc/systemd/system/multi-user.target.wants/kelmor-poll.service");
  EXPECT_EQ(one("remove purge-status"), "0");
  EXPECT_EQ(one("remove links"), "");
  EXPECT_EQ(one("remove dpkg"), "forgotten");
  EXPECT_EQ(one("remove left"), "");
  EXPECT_EQ(one("remove group"), "gpio");
}

TEST_F(Installed, WithoutAGpioGroupThePackageMakesOneAndTheUnitStarts) {
  EXPECT_EQ(one("nogroup chip-before"), "root 600");
  EXPECT_EQ(one("nogroup install-status"), "0");
  EXPECT_EQ(one("nogroup chip"), "gpio 660");
  EXPECT_EQ(one("nogroup active"), "active");
  EXPECT_EQ(one("nogroup groups"), "dialout gpio kelmor-poll");
  EXPECT_EQ(one("nogroup purged-group"), "gpio") << "a group the package made";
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
