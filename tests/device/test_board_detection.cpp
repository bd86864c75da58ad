// Board detection reads the fixed path /etc/issue: each case runs in a child
// with the test's own file bound over it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "DEV_Config.h"
#include "child_process.h"
#include "fake_wiringpi.h"
#include "private_mounts.h"

int DEV_Equipment_Testing(void);

namespace {

using kelmor::test::Child;

constexpr int UNKNOWN = 0xFF;  // -1 as an exit status

// Runs body with /etc/issue holding content, or missing when content is null.
Child with_issue(const char *content, const std::function<int()> &body) {
  char dir_template[] = "/tmp/kelmor-issue-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string file = dir + "/issue";
  if (content != nullptr) {
    std::ofstream(file, std::ios::binary) << content;
  }
  return Child([=] {
    if (!kelmor::test::enter_private_mounts().empty()) {
      return 99;
    }
    const std::string bound = content != nullptr
                                  ? kelmor::test::bind_over(file, "/etc/issue")
                                  : kelmor::test::bind_over(dir, "/etc");
    if (!bound.empty()) {
      return 98;
    }
    return body();
  });
}

struct Issue {
  std::string name;
  const char *content;
  std::string console;
  int board;
};

void PrintTo(const Issue &c, std::ostream *os) { *os << c.name; }

class BoardDetection : public testing::TestWithParam<Issue> {
 protected:
  void SetUp() override {
    if (!kelmor::test::private_mounts_available()) {
      GTEST_SKIP() << "no private mount namespaces here";
    }
  }
};

TEST_P(BoardDetection, EchoesTheFirstWordAndJudgesIt) {
  Child child(with_issue(GetParam().content,
                         [] { return DEV_Equipment_Testing() & 0xFF; }));
  const int status = child.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << kelmor::test::describe_status(status);
  EXPECT_EQ(WEXITSTATUS(status), GetParam().board);
  EXPECT_EQ(child.output(), "Current environment: " + GetParam().console);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, BoardDetection,
    testing::Values(
        Issue{"raspbian", "Raspbian GNU/Linux 10 \\n \\l\n\n", "Raspbian\r\n",
              'R'},
        Issue{"six_characters", "Raspbi x", "Raspbi\r\n", 'R'},
        Issue{"tab_inside_word", "Raspbian\tGNU x", "Raspbian\tGNU\r\n", 'R'},
        Issue{"raspberry", "Raspberry Pi", "Raspberry\r\n", UNKNOWN},
        Issue{"debian", "Debian GNU/Linux 12 \\n \\l\n", "Debian\r\n", UNKNOWN},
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

class BoardSetUp : public BoardDetection {};

// A new output drives low, which is transmit: both buses must be listening
// from the start, and again after a stop in the middle of a send.
TEST_F(BoardSetUp, ARaspbianBoardGetsBothDirectionPinsAsListeningOutputs) {
  Child child(with_issue("Raspbian GNU/Linux 11 \\n \\l\n", [] {
    if (DEV_ModuleInit() != 0) {
      return 1;
    }
    std::printf("TXDEN %d %d\n", TXDEN_1, TXDEN_2);
    kelmor::fake::print_calls();
    UART_fd = 7;
    DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 0);  // sending
    kelmor::fake::library().calls.clear();
    DEV_ModuleExit();
    kelmor::fake::print_calls();
    return 0;
  }));
  const int status = child.wait_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << kelmor::test::describe_status(status);
  EXPECT_EQ(child.output(),
            "set wiringPi lib success  !!! \r\n"
            "Current environment: Raspbian\r\n"
            "TXDEN 27 22\nwiringPiSetupGpio\n"
            "pinMode 27 1\ndigitalWrite 27 1\npinMode 22 1\ndigitalWrite 22 1\n"
            "digitalWrite 27 1\nserialFlush 7\nserialClose 7\n");
}

TEST_F(BoardSetUp, AnUnknownBoardHaltsAsleepWithNothingSetUp) {
  Child child(with_issue("Debian GNU/Linux 12 \\n \\l\n", [] {
    DEV_ModuleInit();
    std::printf("returned\n");
    return 0;
  }));
  const std::string expected =
      "set wiringPi lib success  !!! \r\nCurrent environment: Debian\r\n"
      "Device read failed or unrecognized!!!\r\n";
  EXPECT_EQ(child.wait_for_output(expected), expected);
  // Halted, not spinning: the child settles into a sleeping state.
  char state = '?';
  for (int i = 0; i < 500 && state != 'S'; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = child.state();
  }
  EXPECT_EQ(state, 'S');
  EXPECT_EQ(child.wait_exit(std::chrono::milliseconds(200)), -1)
      << "GPIO_Config came back";
}

}  // namespace
