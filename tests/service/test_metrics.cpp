// The metrics text and its file: the Prometheus text format as promtool's
// parser reads it, and a file in a real folder that is replaced whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "Metrics.h"
#include "child_process.h"
#include "private_mounts.h"
#include "proc_info.h"
#include "temp_dir.h"

namespace {

using kelmor::test::TempDir;

// The string is cut by the returned length, not by a terminator, so a wrong length shows up in the
// comparisons.
std::string text_of(const METRICS_Figures &figures) {
  char text[METRICS_TEXT_SIZE];
  const size_t len = METRICS_text(&figures, text);
  return std::string(text, len);
}

// The four non-zero counters differ in value and sit in different transaction and outcome cells,
// so swapped indices would change the expected text.
METRICS_Figures a_reading() {
  METRICS_Figures figures{};
  figures.has_reading = true;
  figures.celsius = 23.5F;
  figures.addr = 2;
  // Milliseconds, while the text gives seconds with three decimals: 1798232215042 becomes
  // 1798232215.042.
  figures.reading_ms = 1798232215042;
  figures.exchanges[SERVICE_ADDRESS_QUERY][SERVICE_VALID] = 12;
  figures.exchanges[SERVICE_TEMPERATURE_READ][SERVICE_BAD_CRC] = 3;
  figures.exchanges[SERVICE_ADDRESS_WRITE][SERVICE_NO_ANSWER] = 1;
  figures.exchanges[SERVICE_TEMPERATURE_READ][SERVICE_MISMATCHED] = 2;
  return figures;
}

bool exists(const std::string &path) {
  struct stat st = {};
  return lstat(path.c_str(), &st) == 0;
}

// Publishes the text as the file in dir.
int publish(const std::string &dir, const std::string &text) {
  METRICS_Paths paths{};
  if (!METRICS_paths(dir.c_str(), dir.size(), &paths)) {
    ADD_FAILURE() << "no paths in " << dir;
    return -1;
  }
  return METRICS_publish(&paths, text.data(), text.size());
}

// Runs promtool's linter on the text: "" when it accepts it, else what it
// said; skips where Debian's prometheus package is not installed.
std::string promtool_check(const std::string &text, bool *ran) {
  *ran = access("/usr/bin/promtool", X_OK) == 0;
  if (!*ran) {
    return "";
  }
  TempDir dir;
  std::ofstream(dir.path("metrics")) << text;
  const std::string command =
      "/usr/bin/promtool check metrics <" + dir.path("metrics") + " 2>&1";
  FILE *out = popen(command.c_str(), "r");
  if (out == nullptr) {
    return "cannot run promtool";
  }
  std::string said;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, out) != nullptr) {
    said += buffer;
  }
  const int status = pclose(out);
  return status == 0 ? "" : "status " + std::to_string(status) + ": " + said;
}

TEST(MetricsText, NamesEachFigureWithHelpTypeAndBaseUnits) {
  // Compares the whole text, so the order of the families, the order of the outcomes and the
  // series still at zero are all fixed here, along with the numbers.
  EXPECT_EQ(
      text_of(a_reading()),
      "# HELP kelmor_temperature_celsius Last valid temperature reading of the "
      "KELMOR probe.\n"
      "# TYPE kelmor_temperature_celsius gauge\n"
      "kelmor_temperature_celsius 23.5\n"
      "# HELP kelmor_probe_address Modbus unit address of the probe at its "
      "last valid reading.\n"
      "# TYPE kelmor_probe_address gauge\n"
      "kelmor_probe_address 2\n"
      "# HELP kelmor_reading_timestamp_seconds Time of the last valid "
      "reading, in seconds since the Unix epoch.\n"
      "# TYPE kelmor_reading_timestamp_seconds gauge\n"
      "kelmor_reading_timestamp_seconds 1798232215.042\n"
      "# HELP kelmor_exchanges_total Exchanges with the probe, by transaction "
      "and outcome.\n"
      "# TYPE kelmor_exchanges_total counter\n"
      "kelmor_exchanges_total{transaction=\"address_query\",outcome=\"valid\"} "
      "12\n"
      "kelmor_exchanges_total{transaction=\"address_query\",outcome=\"bad_"
      "crc\"} 0\n"
      "kelmor_exchanges_total{transaction=\"address_query\",outcome=\"no_"
      "answer\"} 0\n"
      "kelmor_exchanges_total{transaction=\"address_query\",outcome="
      "\"mismatched\"} 0\n"
      "kelmor_exchanges_total{transaction=\"temperature_read\",outcome="
      "\"valid\"} 0\n"
      "kelmor_exchanges_total{transaction=\"temperature_read\",outcome=\"bad_"
      "crc\"} 3\n"
      "kelmor_exchanges_total{transaction=\"temperature_read\",outcome=\"no_"
      "answer\"} 0\n"
      "kelmor_exchanges_total{transaction=\"temperature_read\",outcome="
      "\"mismatched\"} 2\n"
      "kelmor_exchanges_total{transaction=\"address_write\",outcome=\"valid\"}"
      " 0\n"
      "kelmor_exchanges_total{transaction=\"address_write\",outcome=\"bad_"
      "crc\"} 0\n"
      "kelmor_exchanges_total{transaction=\"address_write\",outcome=\"no_"
      "answer\"} 1\n"
      "kelmor_exchanges_total{transaction=\"address_write\",outcome="
      "\"mismatched\"} 0\n");
}

// Before the first reading there is no temperature to serve, only the
// counters, each series there from the start.
TEST(MetricsText, WithoutAReadingOnlyTheCountersAllAtZero) {
  const std::string text = text_of(METRICS_Figures{});
  EXPECT_EQ(text.find("kelmor_temperature_celsius"), std::string::npos);
  EXPECT_EQ(text.find("kelmor_probe_address"), std::string::npos);
  EXPECT_EQ(text.find("kelmor_reading_timestamp_seconds"), std::string::npos);
  size_t series = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test; the HELP and TYPE lines of the same metric begin
    // with "#" and are not counted.
    if (line.rfind("kelmor_exchanges_total{", 0) == 0) {
      series++;
      // Checking the space as well as the digit matters: a line ending in " 10" has "10" as its
      // last two characters and fails.
      EXPECT_EQ(line.substr(line.size() - 2), " 0") << line;
    }
  }
  // Three transactions times four outcomes.
  EXPECT_EQ(series, 12U);
}

struct Extreme {
  const char *name;
  METRICS_Figures figures;
};

// GoogleTest finds this by argument lookup and prints the name for a parameter in place of the raw
// bytes of the struct.
void PrintTo(const Extreme &extreme, std::ostream *out) {
  *out << extreme.name;
}

class MetricsFormat : public testing::TestWithParam<Extreme> {};

TEST_P(MetricsFormat, PromtoolAcceptsIt) {
  bool ran = false;
  const std::string text = text_of(GetParam().figures);
  const std::string said = promtool_check(text, &ran);
  if (!ran) {
    GTEST_SKIP() << "no /usr/bin/promtool (Debian's prometheus package)";
  }
  // The text is added to a failure so promtool's complaint can be matched to its line.
  EXPECT_EQ(said, "") << text;
}

// Starts from a_reading() so the optional lines are present, then widens the values: a sign on the
// temperature, three digits in the address and 20 digits in all twelve counters.
METRICS_Figures extremes() {
  METRICS_Figures figures = a_reading();
  figures.celsius = -50.0F;
  figures.addr = 255;
  for (auto &transaction : figures.exchanges) {
    for (auto &count : transaction) {
      count = UINT64_MAX;
    }
  }
  return figures;
}

INSTANTIATE_TEST_SUITE_P(Metrics, MetricsFormat,
                         testing::Values(Extreme{"reading", a_reading()},
                                         Extreme{"no_reading",
                                                 METRICS_Figures{}},
                                         Extreme{"extremes", extremes()}),
                         [](const testing::TestParamInfo<Extreme> &info) {
                           // Becomes part of the test's name, so each must be unique and made of
                           // letters, digits and underscores.
                           return info.param.name;
                         });

TEST(MetricsText, TheLongestTextFitsItsBuffer) {
  const std::string text = text_of(extremes());
  // A text cut to fit would, with its terminator, have a length of METRICS_TEXT_SIZE - 1; staying
  // below that shows there was room to spare.
  EXPECT_LT(text.size(), METRICS_TEXT_SIZE - 1);
  EXPECT_NE(text.find("-50.0\n"), std::string::npos);
  // UINT64_MAX in full with its newline: the last line is complete, and the counter has not passed
  // through a signed or narrower type.
  const std::string last = "} 18446744073709551615\n";
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// The node exporter runs as another user, the service with umask 0077.
TEST(MetricsFile, IsReadableByAllAndLeavesNoTemporaryFile) {
  TempDir dir;
  const mode_t umask_before = umask(077);
  const int status = publish(dir.path(), "a 1\n");
  umask(umask_before);
  ASSERT_EQ(status, 0) << strerror(errno);
  struct stat st = {};
  ASSERT_EQ(stat(dir.path(METRICS_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  EXPECT_EQ(kelmor::test::read_text(dir.path(METRICS_FILE)), "a 1\n");
  EXPECT_NE(access(dir.path(METRICS_TEMP_FILE).c_str(), F_OK), 0);
}

// A scrape that opened the old file reads all of it, never a mix: the new
// text arrives as another file under the same name.
TEST(MetricsFile, IsReplacedWholeNotRewrittenInPlace) {
  TempDir dir;
  const std::string old_text = "old 1\nold 2\n";
  ASSERT_EQ(publish(dir.path(), old_text), 0);
  std::ifstream scrape(dir.path(METRICS_FILE));
  ASSERT_EQ(publish(dir.path(), "new 3\n"), 0);
  std::stringstream seen;
  seen << scrape.rdbuf();
  EXPECT_EQ(seen.str(), old_text);
  EXPECT_EQ(kelmor::test::read_text(dir.path(METRICS_FILE)), "new 3\n");
}

TEST(MetricsFile, AMissingFolderFailsAndMakesNothing) {
  TempDir dir;
  const std::string missing = dir.path("gone");
  EXPECT_EQ(publish(missing, "a 1\n"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

// Whatever already lies at the temporary file's name is never opened: a
// FIFO there would hold the program in open() for ever, a hard link would
// have the file it leads to overwritten, a symbolic link would lead out of
// the folder. Each is taken away, and the metrics appear all the same.
struct Planted {
  const char *name;
  // Makes the object at path; victim is a file in another folder.
  int (*plant)(const std::string &path, const std::string &victim);
};

void PrintTo(const Planted &planted, std::ostream *out) {
  *out << planted.name;
}

class MetricsTempFile : public testing::TestWithParam<Planted> {};

TEST_P(MetricsTempFile, WhatLiesThereIsTakenAwayUnopened) {
  TempDir dir;
  TempDir elsewhere;
  const std::string victim = elsewhere.path("victim");
  std::ofstream(victim) << "not metrics\n";
  const std::string temp = dir.path(METRICS_TEMP_FILE);
  ASSERT_EQ(GetParam().plant(temp, victim), 0) << strerror(errno);
  // In a child, so that an open that waits fails the test instead of
  // hanging it.
  kelmor::test::Child writer(
      [&] { return publish(dir.path(), "a 1\n") == 0 ? 0 : 1; });
  const int status = writer.wait_exit();

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << kelmor::test::describe_status(status);
  EXPECT_EQ(kelmor::test::read_text(dir.path(METRICS_FILE)), "a 1\n");
  EXPECT_EQ(kelmor::test::read_text(victim), "not metrics\n");
  EXPECT_FALSE(exists(temp));
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, MetricsTempFile,
    testing::Values(
        Planted{"fifo",
                [](const std::string &path, const std::string &) {
                  return mkfifo(path.c_str(), 0644);
                }},
        Planted{"hard_link",
                [](const std::string &path, const std::string &victim) {
                  return link(victim.c_str(), path.c_str());
                }},
        Planted{"symbolic_link",
                [](const std::string &path, const std::string &victim) {
                  return symlink(victim.c_str(), path.c_str());
                }}),
    [](const testing::TestParamInfo<Planted> &info) {
      return info.param.name;
    });

// A full file system: once a rewrite fails, the file last written would
// stay served as current while the figures move on; it goes instead. On a
// tmpfs of one page, in a child's private mount namespace: the first file
// takes the page, the next text finds no room, the one after it the room
// that the removed file left.
TEST(MetricsFile, AFailedRewriteTakesTheOldFileAway) {
  if (!kelmor::test::private_mounts_available()) {
    GTEST_SKIP() << "no private mount namespace here (needs root or user "
                    "namespaces) for a full tmpfs";
  }
  TempDir dir;
  const std::string text = text_of(a_reading());
  kelmor::test::Child child([&] {
    std::string error = kelmor::test::enter_private_mounts();
    if (error.empty()) {
      error = kelmor::test::mount_tmpfs(dir.path(), "size=4k,mode=0755");
    }
    if (!error.empty()) {
      printf("setup failed: %s\n", error.c_str());
    } else {
      printf("first %d\n", publish(dir.path(), text));
      const int second = publish(dir.path(), text);
      printf("second %d %s\n", second, strerror(errno));
      printf("file %s, temporary file %s\n",
             exists(dir.path(METRICS_FILE)) ? "kept" : "gone",
             exists(dir.path(METRICS_TEMP_FILE)) ? "kept" : "gone");
      // The room it held takes the next text.
      printf("third %d\n", publish(dir.path(), text));
    }
    fflush(stdout);
    return 0;
  });
  child.wait_exit();
  EXPECT_EQ(child.output(),
            "first 0\n"
            "second -1 No space left on device\n"
            "file gone, temporary file gone\n"
            "third 0\n");
}

}  // namespace
