// The stand-in GPIO/serial library on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>
#include <wiringPi.h>
#include <wiringSerial.h>

#include <sys/time.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "pty_pair.h"

namespace {

using kelmor::test::PtyPair;

class StandInSerial : public testing::Test {
 protected:
  void SetUp() override {
    fd_ = serialOpen(pty_.slave_path().c_str(), 9600);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      serialClose(fd_);
    }
  }
  PtyPair pty_;
  int fd_ = -1;
};

TEST_F(StandInSerial, SendsAndReceivesEveryByteValue) {
  for (int value = 0; value < 256; value++) {
    serialPutchar(fd_, static_cast<unsigned char>(value));
  }
  const auto sent = pty_.read_master(256);
  ASSERT_EQ(sent.size(), 256U);
  std::vector<uint8_t> all(256);
  for (int value = 0; value < 256; value++) {
    all[static_cast<std::size_t>(value)] = static_cast<uint8_t>(value);
  }
  EXPECT_EQ(sent, all) << "raw: nothing mapped or dropped on the way out";

  pty_.write_master(all);
  for (int value = 0; value < 256; value++) {
    ASSERT_EQ(serialGetchar(fd_), value) << "raw: nothing mapped on the way in";
  }
}

TEST_F(StandInSerial, SetsRawEightNOneAtTheGivenRateWithATenSecondRead) {
  termios tio{};
  ASSERT_EQ(tcgetattr(fd_, &tio), 0);
  EXPECT_EQ(cfgetispeed(&tio), B9600);
  EXPECT_EQ(cfgetospeed(&tio), B9600);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0U);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0U);
  EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0U);
  EXPECT_EQ(tio.c_oflag & OPOST, 0U);
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 100);
}

TEST_F(StandInSerial, FlushDiscardsWhatIsWaiting) {
  pty_.write_master({0x11, 0x22, 0x33});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  serialFlush(fd_);
  pty_.write_master({0x44});
  EXPECT_EQ(serialGetchar(fd_), 0x44);
}

TEST_F(StandInSerial, ReadGivesMinusOneWhenNoByteComes) {
  // The wait itself is the library's ten seconds; the test only bounds it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(serialGetchar(fd_), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(StandInSerialOpen, FailsWithMinusOneOnAMissingDevice) {
  errno = 0;
  EXPECT_EQ(serialOpen("/nonexistent/ttySC1", 9600), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(StandInSerialOpen, FailsWithMinusTwoOnAnUnsupportedRate) {
  PtyPair pty;
  EXPECT_EQ(serialOpen(pty.slave_path().c_str(), 12345), -2);
}

TEST(StandInSerialOpen, DoesNotTakeTheDeviceAsControllingTerminal) {
  PtyPair pty;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: an open without O_NOCTTY takes one
    const int fd = serialOpen(pty.slave_path().c_str(), 9600);
    const pid_t session_of_tty = tcgetsid(fd);
    _exit(fd >= 0 && session_of_tty < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Set up as the program does it: both setups, pins by BCM number.
TEST(StandInGpio, PinsReadBackTheLevelLastWritten) {
  ASSERT_EQ(wiringPiSetup(), 0);
  ASSERT_EQ(wiringPiSetupGpio(), 0);
  pinMode(27, 1);
  digitalWrite(27, 1);
  digitalWrite(22, 0);
  EXPECT_EQ(digitalRead(27), 1);
  EXPECT_EQ(digitalRead(22), 0);
  digitalWrite(27, 0);
  EXPECT_EQ(digitalRead(27), 0);
  digitalWrite(-1, 1);  // outside BCM numbering: ignored, not a crash
  digitalWrite(64, 1);
  EXPECT_EQ(digitalRead(64), 0);
}

void ignore_alarm(int /*signo*/) {}

TEST(StandInGpio, DelaySleepsTheWholeTimeThroughSignals) {
  struct sigaction action {};
  action.sa_handler = ignore_alarm;
  sigaction(SIGALRM, &action, nullptr);
  const auto start = std::chrono::steady_clock::now();
  itimerval part_way{};
  part_way.it_value.tv_usec = 20000;  // interrupts the sleep part-way
  setitimer(ITIMER_REAL, &part_way, nullptr);
  delay(60);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(60));
}

}  // namespace
