// The sysfs pin module on its fixed paths: each case runs in a child with a
// private mount namespace where "/sys/class/gpio" is a folder of the test's.
#include "sysfs_gpio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "private_mounts.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kelmor::test::bind_over;
using kelmor::test::Child;
using kelmor::test::describe_status;
using kelmor::test::enter_private_mounts;
using kelmor::test::mount_tmpfs;

// This path leads to the test's folder only inside a child that ran mount_gpio; the parent works
// on the temporary folder itself.
const std::string GPIO = "/sys/class/gpio";

// SetUp creates an ordinary file for Refusing as for File, since a bind mount needs an existing
// target; only the child then sees /dev/full there.
enum class Kind {
  File,
  Folder,
  Refusing,  // /dev/full bound over it: it opens, every write fails
};

struct Entry {
  std::string path;  // inside the gpio folder
  Kind kind;
  std::string content;
};

struct GpioCase {
  std::string name;
  std::vector<Entry> tree;
  std::function<int()> operation;
  int result;
  // An empty string matches no entry, so such a case demands that the whole tree keeps its
  // content.
  std::string changed;  // the one file whose content may change
  std::string written;  // its content afterwards
};

// GoogleTest finds this overload through the argument's namespace, and PrintToStringParamName
// turns its output into the test's name, so each name must be unique and made of letters, digits
// or underscores.
void PrintTo(const GpioCase &c, std::ostream *os) { *os << c.name; }

// export, unexport and the files of exported pin 17.
std::vector<Entry> pin17(const std::string &value = "") {
  return {{"export", Kind::File, ""},
          {"unexport", Kind::File, ""},
          {"gpio17/direction", Kind::File, ""},
          {"gpio17/value", Kind::File, value}};
}

std::vector<Entry> with(std::vector<Entry> tree, const std::string &path,
                        Kind kind) {
  for (Entry &entry : tree) {
    if (entry.path == path) {
      entry.kind = kind;
    }
  }
  return tree;
}

std::vector<Entry> without(std::vector<Entry> tree, const std::string &path) {
  tree.erase(std::remove_if(tree.begin(), tree.end(),
                            [&](const Entry &e) { return e.path == path; }),
             tree.end());
  return tree;
}

// The iterator holds a descriptor on /proc/self/fd while it counts, and that one is counted too.
// Both counts of a case include it, so comparing them is still exact.
int open_descriptors() {
  const fs::directory_iterator fds("/proc/self/fd");
  return static_cast<int>(std::distance(begin(fds), end(fds)));
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The zeros remain when the child prints no numbers, which would make the two descriptor counts
// agree, so run() checks the exit status as well.
struct Outcome {
  int result = 0;
  int descriptors_before = 0;
  int descriptors_after = 0;
};

// Puts the test's folder at the fixed path, with /dev/full over the files
// that refuse writes; returns the first failure.
std::string mount_gpio(const fs::path &folder, const std::vector<Entry> &tree) {
  // The namespace comes first, so that the later mounts stay private to the child. Each further
  // step runs only while error is empty.
  std::string error = enter_private_mounts();
  if (error.empty()) {
    // sysfs lets nobody create folders, so a writable tmpfs covers /sys/class before the mkdir.
    error = mount_tmpfs("/sys/class");
  }
  if (error.empty() && mkdir(GPIO.c_str(), 0755) != 0) {
    error = "mkdir " + GPIO;
  }
  if (error.empty()) {
    // This has to precede the loop, as the entries' paths exist below GPIO only once the folder is
    // there.
    error = bind_over(folder, GPIO);
  }
  for (const Entry &entry : tree) {
    // The bind covers the file in this namespace alone: the operation's bytes go to /dev/full and
    // fail, and the parent still reads the original content underneath.
    if (error.empty() && entry.kind == Kind::Refusing) {
      error = bind_over("/dev/full", GPIO + "/" + entry.path);
    }
  }
  return error;
}

// Empty where a child can put a folder at the fixed path (not in a container
// without /sys, say); else why not.
std::string gpio_folder_unavailable() {
  // A static local is initialised once, so the probe child runs for the first test and the later
  // ones reuse its answer.
  static const std::string reason = [] {
    if (!kelmor::test::private_mounts_available()) {
      return std::string("no private mount namespace here");
    }
    const kelmor::test::TempDir dir;
    Child probe([&] {
      std::printf("%s", mount_gpio(dir.path(), {}).c_str());
      return 0;
    });
    probe.wait_exit();
    return probe.output().empty() ? std::string()
                                  : "cannot put the test's folder at " + GPIO +
                                        " here: " + probe.output();
  }();
  return reason;
}

class SysfsGpio : public testing::TestWithParam<GpioCase> {
 protected:
  // GTEST_SKIP returns from SetUp before folder_ is set, which is why TearDown tests it for being
  // empty.
  void SetUp() override {
    const std::string reason = gpio_folder_unavailable();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    std::string name = (fs::temp_directory_path() / "kelmor-gpio-XXXXXX");
    // mkdtemp overwrites the six X's in name itself, so folder_ is assigned only afterwards and
    // stays empty if the call fails.
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    folder_ = name;
    for (const Entry &entry : GetParam().tree) {
      const fs::path path = folder_ / entry.path;
      // For gpio17/value this makes gpio17 when the entry is a file, but gpio17/value itself when
      // it is a folder; for export the parent is folder_, which already exists.
      fs::create_directories(entry.kind == Kind::Folder ? path
                                                        : path.parent_path());
      if (entry.kind != Kind::Folder) {
        std::ofstream(path, std::ios::binary) << entry.content;
      }
    }
  }
  void TearDown() override {
    if (!folder_.empty()) {
      fs::remove_all(folder_);
    }
  }

  // Runs the case's operation on the fixed paths in a child.
  Outcome run() const {
    const GpioCase &c = GetParam();
    Child child([&] {
      const std::string error = mount_gpio(folder_, c.tree);
      if (!error.empty()) {
        std::printf("setup failed: %s\n", error.c_str());
        return 1;
      }
      // Counted after the mounts and right before the operation, so a difference can come only
      // from descriptors that the operation opened or closed.
      const int before = open_descriptors();
      const int result = c.operation();
      std::printf("%d %d %d\n", result, before, open_descriptors());
      return 0;
    });
    const int status = child.wait_exit();
    // On a failed setup the child exits with 1 and its output holds the reason, which is shown
    // here in place of the numbers.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << describe_status(status) << ": " << child.output();
    Outcome outcome;
    std::istringstream(child.output()) >> outcome.result >>
        outcome.descriptors_before >> outcome.descriptors_after;
    return outcome;
  }

  fs::path folder_;
};

TEST_P(SysfsGpio, WritesOnlyItsBytesAndClosesItsFile) {
  const GpioCase &c = GetParam();
  const Outcome outcome = run();
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.descriptors_after, outcome.descriptors_before);
  for (const Entry &entry : c.tree) {
    if (entry.kind != Kind::Folder) {
      // For Export17 the file export must hold exactly 17, without a newline, while unexport,
      // direction and value must still be empty. A Refusing entry is compared through the file
      // under the mount, which must be untouched.
      EXPECT_EQ(read_file(folder_ / entry.path),
                entry.path == c.changed ? c.written : entry.content)
          << entry.path;
    }
  }
}

// Pin 18 has no folder in any tree, so its cases expect -1 and gpio17 unchanged. ReadFails puts a
// folder at gpio17/value because Linux lets a folder be opened for reading but fails the read.
const GpioCase CASES[] = {
    // export and unexport: the number as it stands, of at most three
    // characters; a refused number still counts as done.
    {"Export17", pin17(), [] { return SYSFS_GPIO_Export(17); }, 0, "export",
     "17"},
    {"Export999", pin17(), [] { return SYSFS_GPIO_Export(999); }, 0, "export",
     "999"},
    {"ExportMinus99", pin17(), [] { return SYSFS_GPIO_Export(-99); }, 0,
     "export", "-99"},
    {"Export1000", pin17(), [] { return SYSFS_GPIO_Export(1000); }, -1, "", ""},
    {"ExportMinus100", pin17(), [] { return SYSFS_GPIO_Export(-100); }, -1, "",
     ""},
    {"ExportRefused", with(pin17(), "export", Kind::Refusing),
     [] { return SYSFS_GPIO_Export(17); }, 0, "", ""},
    {"ExportWithoutFile", without(pin17(), "export"),
     [] { return SYSFS_GPIO_Export(17); }, -1, "", ""},
    {"Unexport17", pin17(), [] { return SYSFS_GPIO_Unexport(17); }, 0,
     "unexport", "17"},
    {"UnexportMinus99", pin17(), [] { return SYSFS_GPIO_Unexport(-99); }, 0,
     "unexport", "-99"},
    {"Unexport1000", pin17(), [] { return SYSFS_GPIO_Unexport(1000); }, -1, "",
     ""},
    {"UnexportMinus100", pin17(), [] { return SYSFS_GPIO_Unexport(-100); }, -1,
     "", ""},
    {"UnexportRefused", with(pin17(), "unexport", Kind::Refusing),
     [] { return SYSFS_GPIO_Unexport(17); }, 0, "", ""},
    {"UnexportWithoutFile", without(pin17(), "unexport"),
     [] { return SYSFS_GPIO_Unexport(17); }, -1, "", ""},
    // direction: "in" for 0, "out" for anything else.
    {"DirectionIn", pin17(), [] { return SYSFS_GPIO_Direction(17, 0); }, 0,
     "gpio17/direction", "in"},
    {"DirectionOut1", pin17(), [] { return SYSFS_GPIO_Direction(17, 1); }, 0,
     "gpio17/direction", "out"},
    {"DirectionOut7", pin17(), [] { return SYSFS_GPIO_Direction(17, 7); }, 0,
     "gpio17/direction", "out"},
    {"DirectionOutMinus1", pin17(), [] { return SYSFS_GPIO_Direction(17, -1); },
     0, "gpio17/direction", "out"},
    {"DirectionNotExported", pin17(),
     [] { return SYSFS_GPIO_Direction(18, 0); }, -1, "", ""},
    {"DirectionRefused", with(pin17(), "gpio17/direction", Kind::Refusing),
     [] { return SYSFS_GPIO_Direction(17, 1); }, -1, "", ""},
    // value writes: one character, '0' for 0, '1' for anything else.
    {"WriteLow", pin17(), [] { return SYSFS_GPIO_Write(17, 0); }, 0,
     "gpio17/value", "0"},
    {"WriteHigh5", pin17(), [] { return SYSFS_GPIO_Write(17, 5); }, 0,
     "gpio17/value", "1"},
    {"WriteNotExported", pin17(), [] { return SYSFS_GPIO_Write(18, 1); }, -1,
     "", ""},
    {"WriteRefused", with(pin17(), "gpio17/value", Kind::Refusing),
     [] { return SYSFS_GPIO_Write(17, 1); }, -1, "", ""},
    // value reads.
    {"ReadHigh", pin17("1\n"), [] { return SYSFS_GPIO_Read(17); }, 1, "", ""},
    {"ReadLow", pin17("0\n"), [] { return SYSFS_GPIO_Read(17); }, 0, "", ""},
    {"ReadEmpty", pin17(""), [] { return SYSFS_GPIO_Read(17); }, -1, "", ""},
    {"ReadNotExported", pin17("1\n"), [] { return SYSFS_GPIO_Read(18); }, -1,
     "", ""},
    {"ReadFails", with(pin17(), "gpio17/value", Kind::Folder),
     [] { return SYSFS_GPIO_Read(17); }, -1, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, SysfsGpio, testing::ValuesIn(CASES),
                         testing::PrintToStringParamName());

}  // namespace
