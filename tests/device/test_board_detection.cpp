// Board detection reads fixed paths, /etc/issue and the device tree's model:
// each case runs in a child with the test's own files bound over them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DEV_Config.h"
#include "child_process.h"
#include "fake_wiringpi.h"
#include "private_mounts.h"
#include "temp_dir.h"

int DEV_Equipment_Testing(void);
int DEV_Model_Testing(void);

namespace {

using kelmor::test::Child;
using kelmor::test::TempDir;
using Model = std::optional<std::string>;

constexpr int UNKNOWN = 0xFF;  // -1 as an exit status
// No model file at all, which differs from a model of "": that one makes an empty file.
const Model NO_MODEL;

// A model as the kernel shows it, with its NUL.
std::string nul_ended(const char *text) { return std::string(text) + '\0'; }

// What the kernel shows as the model of the emulated Pi 2.
const Model PI_2 = nul_ended("Raspberry Pi 2 Model B");
const char RASPBIAN_ISSUE[] = "Raspbian GNU/Linux 11 \\n \\l\n";
const char DEBIAN_ISSUE[] = "Debian GNU/Linux 12 \\n \\l\n";

// The temporary stream is closed at the end of the statement, so the file is complete on return.
// The content is a std::string, so NULs inside it are written too.
void write_file(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Puts the test's files over the fixed paths in a private mount namespace:
// folder/issue over /etc/issue (or folder over /etc, where there is none),
// firmware over /sys/firmware. Returns the first failure and its reason.
std::string put_board_files(const std::string &folder, bool has_issue,
                            const std::string &firmware) {
  // The private namespace must come first, or the binds would cover the fixed paths outside this
  // child as well. Each later step runs only while error is empty, so the text returned is that of
  // the first failure.
  std::string error = kelmor::test::enter_private_mounts();
  if (error.empty()) {
    error = has_issue ? kelmor::test::bind_over(folder + "/issue", "/etc/issue")
                      : kelmor::test::bind_over(folder, "/etc");
  }
  if (error.empty()) {
    error = kelmor::test::bind_over(firmware, "/sys/firmware");
  }
  return error;
}

// The child's status when its files could not be put in place; it prints
// the reason first.
constexpr int FILES_NOT_IN_PLACE = 98;

// A child that runs body with /etc/issue holding issue (missing when null)
// and the device tree's model holding model (none when empty), with its
// stderr on the captured stdout. The files are gone once it is.
class BoardRun {
 public:
  BoardRun(const char *issue, const Model &model,
           const std::function<int()> &body)
      : child_(start(dir_, issue, model, body)) {}
  Child &child() { return child_; }

 private:
  static Child start(const TempDir &dir, const char *issue, const Model &model,
                     const std::function<int()> &body) {
    const std::string firmware = dir.path("firmware");
    const std::string base = firmware + "/devicetree/base";
    // Made even without a model, so that the bind over /sys/firmware has a source and just the
    // model file is missing from the tree.
    std::filesystem::create_directories(base);
    if (model) {
      write_file(base + "/model", *model);
    }
    if (issue != nullptr) {
      write_file(dir.path("issue"), issue);
    }
    const std::string folder = dir.path();
    // Captures by value: the lambda keeps its own copies of the paths and of body, and does not
    // depend on this function's locals once start has returned.
    return Child([=] {
      const std::string error =
          put_board_files(folder, issue != nullptr, firmware);
      if (!error.empty()) {
        std::printf("%s\n", error.c_str());
        return FILES_NOT_IN_PLACE;
      }
      // From here on stderr lands in the same captured output, which lets a case compare console
      // text and error line as one string.
      dup2(STDOUT_FILENO, STDERR_FILENO);
      kelmor::fake::reset_library();
      return body();
    });
  }

  // Must stay declared before child_: members are built in this order and start() already uses the
  // directory to make child_. Destruction runs the other way, so the child goes before its files
  // do.
  TempDir dir_;
  Child child_;
};

// Empty where a child can put the test's files over /etc/issue and
// /sys/firmware (not in a container without /sys, say); else why not.
std::string board_files_unavailable() {
  // Worked out once, by the first test that asks, and kept for the rest of the run, so the probing
  // child is not started again for each case.
  static const std::string reason = [] {
    if (!kelmor::test::private_mounts_available()) {
      return std::string("no private mount namespaces here");
    }
    const TempDir dir;
    write_file(dir.path("issue"), "");
    std::filesystem::create_directories(dir.path("firmware"));
    const std::string folder = dir.path();
    // Capturing by reference works here because the child is waited for before folder goes out of
    // scope.
    Child probe([&] {
      const std::string error =
          put_board_files(folder, true, folder + "/firmware");
      std::printf("%s", error.c_str());
      return error.empty() ? 0 : 1;
    });
    probe.wait_exit();
    // The verdict is taken from the output, not from the exit status: the child prints nothing
    // when both binds worked, and the reason when one failed.
    return probe.output().empty()
               ? std::string()
               : "cannot put the test's files over the fixed paths here: " +
                     probe.output();
  }();
  return reason;
}

class WithPrivateMounts : public testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = board_files_unavailable();
    if (!reason.empty()) {
      // Returns from SetUp, and GoogleTest then leaves out the test body: the case is reported as
      // skipped instead of failing with FILES_NOT_IN_PLACE.
      GTEST_SKIP() << reason;
    }
  }
};

int exit_status(Child &child) {
  const int status = child.wait_exit();
  EXPECT_TRUE(WIFEXITED(status)) << kelmor::test::describe_status(status);
  // WEXITSTATUS means something only after a normal exit. A child ended by a signal gives -1,
  // which no real status (0 to 255) can equal, so the caller's comparison fails too.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_NE(code, FILES_NOT_IN_PLACE) << child.output();
  return code;
}

// A null content means no /etc/issue. The name becomes part of the test's name, so it must be
// unique in the list and hold only letters, digits and underscores.
struct Issue {
  std::string name;
  const char *content;
  std::string console;
  int board;
};

// GoogleTest finds this through the argument's namespace and shows the case by name; otherwise it
// would dump the struct's bytes.
void PrintTo(const Issue &c, std::ostream *os) { *os << c.name; }

class BoardDetection : public WithPrivateMounts,
                       public testing::WithParamInterface<Issue> {};

TEST_P(BoardDetection, EchoesTheFirstWordAndJudgesIt) {
  // An exit status has eight bits: -1 & 0xFF is 255, which is UNKNOWN, while 'R' (82) passes
  // unchanged.
  BoardRun run(GetParam().content, NO_MODEL,
               [] { return DEV_Equipment_Testing() & 0xFF; });
  EXPECT_EQ(exit_status(run.child()), GetParam().board);
  EXPECT_EQ(run.child().output(), "Current environment: " + GetParam().console);
}

// The word ends at the first space, not at a tab or line feed. One of up to four characters adds
// "Unrecognizable"; "Raspb" is merely unknown, and "Raspbi" is enough for 'R'. Nineteen characters
// still fit, but with twenty, or with no space before the end of the file, the text is echoed
// without a line end and the board stays unknown.
INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, BoardDetection,
    testing::Values(
        Issue{"raspbian", "Raspbian GNU/Linux 10 \\n \\l\n\n", "Raspbian\r\n",
              'R'},
        Issue{"six_characters", "Raspbi x", "Raspbi\r\n", 'R'},
        Issue{"tab_inside_word", "Raspbian\tGNU x", "Raspbian\tGNU\r\n", 'R'},
        Issue{"raspberry", "Raspberry Pi", "Raspberry\r\n", UNKNOWN},
        Issue{"debian", DEBIAN_ISSUE, "Debian\r\n", UNKNOWN},
        Issue{"lower_case", "raspbian x", "raspbian\r\n", UNKNOWN},
        Issue{"four_characters", "Rasp bian", "Rasp\r\nUnrecognizable\r\n",
              UNKNOWN},
        Issue{"one_character", "R x", "R\r\nUnrecognizable\r\n", UNKNOWN},
        Issue{"leading_blank", " Raspbian", "\r\nUnrecognizable\r\n", UNKNOWN},
        Issue{"five_characters", "Raspb ian", "Raspb\r\n", UNKNOWN},
        Issue{"line_end_inside_word", "Debian\nGNU/Linux x",
              "Debian\nGNU/Linux\r\n", UNKNOWN},
        Issue{"nineteen_characters", "RaspbianRaspbianRas x",
              "RaspbianRaspbianRas\r\n", 'R'},
        Issue{"word_fills_the_buffer", "RaspbianRaspbianRasp x",
              "RaspbianRaspbianRasp", UNKNOWN},
        Issue{"bytes_above_0x7f", "Raspbi\xC3\xA9n x", "Raspbi\xC3\xA9n\r\n",
              'R'},
        Issue{"byte_ff_first", "\xFFRaspbian x", "\xFFRaspbian\r\n", UNKNOWN},
        Issue{"no_blank_before_end", "Raspbian", "Raspbian", UNKNOWN},
        Issue{"empty", "", "", UNKNOWN},
        Issue{"missing", nullptr, "", UNKNOWN}),
    [](const auto &info) { return info.param.name; });

struct DeviceTree {
  std::string name;
  Model model;
  int board;
};

void PrintTo(const DeviceTree &c, std::ostream *os) { *os << c.name; }

class ModelDetection : public WithPrivateMounts,
                       public testing::WithParamInterface<DeviceTree> {};

TEST_P(ModelDetection, TellsARaspberryPiByTheBeginningOfTheModel) {
  BoardRun run(DEBIAN_ISSUE, GetParam().model,
               [] { return DEV_Model_Testing() & 0xFF; });
  EXPECT_EQ(exit_status(run.child()), GetParam().board);
  EXPECT_EQ(run.child().output(), "") << "the model is read, not shown";
}

// 13 + 200 = 213 characters and no NUL: the beginning must be enough when the rest does not fit.
const std::string LONG_MODEL = "Raspberry Pi " + std::string(200, 'x');

// The explicit length 14 (9 + the NUL + 4) keeps what follows the NUL in "Raspberry\0Pi 4";
// without it the string would stop at "Raspberry". "Raspberry P" is one character short of the
// prefix.
INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, ModelDetection,
    testing::Values(
        DeviceTree{"pi_2", PI_2, 'P'},
        DeviceTree{"zero_w", nul_ended("Raspberry Pi Zero W Rev 1.1"), 'P'},
        DeviceTree{"compute_module",
                   nul_ended("Raspberry Pi Compute Module 4 Rev 1.0"), 'P'},
        DeviceTree{"prefix_alone_without_nul", "Raspberry Pi", 'P'},
        DeviceTree{"longer_than_the_buffer", LONG_MODEL, 'P'},
        DeviceTree{"cut_prefix", "Raspberry P", UNKNOWN},
        DeviceTree{"nul_inside_prefix", std::string("Raspberry\0Pi 4", 14),
                   UNKNOWN},
        DeviceTree{"lower_case", nul_ended("raspberry pi 4"), UNKNOWN},
        DeviceTree{"other_board", nul_ended("BeagleBone Black"), UNKNOWN},
        DeviceTree{"empty", "", UNKNOWN},
        DeviceTree{"missing", NO_MODEL, UNKNOWN}),
    [](const auto &info) { return info.param.name; });

struct KnownBoard {
  std::string name;
  const char *issue;
  Model model;
  std::string environment;  // the rest of the "Current environment: " line
};

void PrintTo(const KnownBoard &c, std::ostream *os) { *os << c.name; }

class BoardSetUp : public WithPrivateMounts,
                   public testing::WithParamInterface<KnownBoard> {};

// Low is transmit: both buses must be listening from the start, and again
// after a stop in the middle of a send. Each level is set before the pin
// becomes an output. Board detection chooses the pins but drives none: a
// second start must not touch them before it holds the port, which the
// first poller may be using.
TEST_P(BoardSetUp, GetsBothDirectionPinsAsListeningOutputsOnceItHoldsThePort) {
  BoardRun run(GetParam().issue, GetParam().model, [] {
    if (DEV_ModuleInit() != 0) {
      return 1;
    }
    std::printf("TXDEN %d %d\n", TXDEN_1, TXDEN_2);
    kelmor::fake::print_calls();
    kelmor::fake::library().open_results = {5, 7};
    if (DEV_UART_Init("/dev/ttySC1") != 0) {
      return 1;
    }
    kelmor::fake::print_calls();
    DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 0);  // sending
    kelmor::fake::library().calls.clear();
    DEV_ModuleExit();
    kelmor::fake::print_calls();
    return 0;
  });
  EXPECT_EQ(exit_status(run.child()), 0);
  EXPECT_EQ(run.child().output(),
            "set wiringPi lib success  !!! \r\n"
            "Current environment: " +
                GetParam().environment +
                "TXDEN 27 22\n"
                "wiringPiSetup\nwiringPiSetupGpio\nwiringPiSetup\n"
                "set uart success  !!! \r\nset uart success  !!! \r\n"
                "serialOpen /dev/ttySC1 9600\nserialClose 5\n"
                "serialOpen /dev/ttySC1 9600\n"
                "digitalWrite 27 1\npinMode 27 1\n"
                "digitalWrite 22 1\npinMode 22 1\n"
                "digitalWrite 27 1\nserialFlush 7\nserialClose 7\n");
}

// Either source is enough: "Raspbian" in the issue wins even on another model, and a Raspberry Pi
// model makes up for a different, too short or missing issue. Without an issue the environment
// line gets no line end, so the next output follows directly on it.
INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, BoardSetUp,
    testing::Values(
        KnownBoard{"raspbian", RASPBIAN_ISSUE, NO_MODEL, "Raspbian\r\n"},
        KnownBoard{"raspbian_on_another_model", RASPBIAN_ISSUE,
                   nul_ended("BeagleBone Black"), "Raspbian\r\n"},
        KnownBoard{"debian_on_a_pi", DEBIAN_ISSUE, PI_2, "Debian\r\n"},
        KnownBoard{"short_word_on_a_pi", "Rasp bian", PI_2,
                   "Rasp\r\nUnrecognizable\r\n"},
        KnownBoard{"no_issue_on_a_pi", nullptr, PI_2, ""}),
    [](const auto &info) { return info.param.name; });

struct RefusedPort {
  std::string name;
  std::vector<int> open_results;
  int open_errno;
  std::string refusal;  // the console's lines after the environment's
};

void PrintTo(const RefusedPort &c, std::ostream *os) { *os << c.name; }

class BoardPortRefused : public WithPrivateMounts,
                         public testing::WithParamInterface<RefusedPort> {};

bool is_pin_call(const std::string &call) {
  for (const char *name : {"pinMode ", "pullUpDnControl ", "digitalWrite "}) {
    if (call.rfind(name, 0) == 0) {
      return true;
    }
  }
  return false;
}

// A start that does not get the port, at the first open or at the reopen,
// touches neither pin (the poller that holds the port drives them), nor does
// the stop after it; its console is as it always was. The pin calls, were
// there any, would follow the console.
TEST_P(BoardPortRefused, DrivesNoPin) {
  const RefusedPort c = GetParam();
  BoardRun run(RASPBIAN_ISSUE, NO_MODEL, [c] {
    auto &library = kelmor::fake::library();
    library.open_results.assign(c.open_results.begin(), c.open_results.end());
    library.open_errno = c.open_errno;
    if (DEV_ModuleInit() != 0 || DEV_UART_Init("/dev/ttySC1") != 1) {
      return 1;
    }
    DEV_ModuleExit();
    for (const std::string &call : library.calls) {
      if (is_pin_call(call)) {
        std::printf("%s\n", call.c_str());
      }
    }
    return 0;
  });
  EXPECT_EQ(exit_status(run.child()), 0);
  EXPECT_EQ(run.child().output(),
            "set wiringPi lib success  !!! \r\n"
            "Current environment: Raspbian\r\n" +
                c.refusal);
}

// The exclusive mode of a port that another poller holds refuses the open
// with EBUSY; so does the reopen when another start took the port between
// the close and the reopen.
INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, BoardPortRefused,
    testing::Values(RefusedPort{"in_use_at_the_open",
                                {-1},
                                EBUSY,
                                "set uart failed\t!!! \r\n"
                                "/dev/ttySC1: in use by another program\r\n"},
                    RefusedPort{
                        "in_use_at_the_reopen",
                        {5, -1},
                        EBUSY,
                        "set uart success  !!! \r\nset uart failed\t!!! \r\n"
                        "/dev/ttySC1: in use by another program\r\n"},
                    RefusedPort{"missing",
                                {-1},
                                ENOENT,
                                "set uart failed\t!!! \r\n"
                                "/dev/ttySC1: No such file or directory\r\n"}),
    [](const auto &info) { return info.param.name; });

struct UnknownBoard {
  std::string name;
  const char *issue;
  Model model;
  std::string environment;
  std::string read;  // what the stderr line says was read
};

void PrintTo(const UnknownBoard &c, std::ostream *os) { *os << c.name; }

class BoardHalt : public WithPrivateMounts,
                  public testing::WithParamInterface<UnknownBoard> {};

TEST_P(BoardHalt, SaysWhatItReadAndWaitsAsleepWithNothingSetUp) {
  BoardRun run(GetParam().issue, GetParam().model, [] {
    DEV_ModuleInit();
    // Reached only if DEV_ModuleInit returns; the extra text would then break the last comparison
    // of the output.
    std::printf("returned\n");
    return 0;
  });
  const std::string expected =
      "set wiringPi lib success  !!! \r\nCurrent environment: " +
      GetParam().environment + "Device read failed or unrecognized!!!\r\n" +
      program_invocation_short_name + ": unknown board: " + GetParam().read +
      "; expected \"Raspbian\" or a model beginning \"Raspberry Pi\"; "
      "waiting for Ctrl-C\n";
  EXPECT_EQ(run.child().wait_for_output(expected), expected);
  // Halted, not spinning: the child settles into a sleeping state.
  char state = '?';
  // The child may still be running just after its last output, so its state is polled, for at most
  // 500 * 10 ms = 5 s, until it is 'S', Linux's letter for an interruptible sleep.
  for (int i = 0; i < 500 && state != 'S'; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = run.child().state();
  }
  EXPECT_EQ(state, 'S');
  // One sleeping moment could also be a short pause before returning: -1 says that the child has
  // not ended within another 200 ms.
  EXPECT_EQ(run.child().wait_exit(std::chrono::milliseconds(200)), -1)
      << "GPIO_Config came back";
  EXPECT_EQ(run.child().output(), expected);
}

// The console echoes the word raw, but the error line must stay one line with clear quotes: line
// feed, tab, quote and backslash appear there as \x0A, \x09, \x22 and \x5C. The NUL that ends a
// model is not shown.
INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, BoardHalt,
    testing::Values(
        UnknownBoard{"debian_without_a_model", DEBIAN_ISSUE, NO_MODEL,
                     "Debian\r\n",
                     "/etc/issue begins \"Debian\", no device-tree model"},
        UnknownBoard{"debian_on_another_board", DEBIAN_ISSUE,
                     nul_ended("BeagleBone Black"), "Debian\r\n",
                     "/etc/issue begins \"Debian\", device-tree model "
                     "\"BeagleBone Black\""},
        UnknownBoard{"nothing_to_read", nullptr, NO_MODEL, "",
                     "no /etc/issue, no device-tree model"},
        UnknownBoard{"bytes_that_would_break_the_line", "Debian\nGNU\t1 x",
                     nul_ended("Orange \"Pi\" \\ 5"), "Debian\nGNU\t1\r\n",
                     "/etc/issue begins \"Debian\\x0AGNU\\x091\", device-tree "
                     "model \"Orange \\x22Pi\\x22 \\x5C 5\""}),
    [](const auto &info) { return info.param.name; });

}  // namespace
