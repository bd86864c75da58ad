// The stand-in GPIO/serial library on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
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

// A read takes what the port holds; the bytes beyond the first must still
// come one a call, in order, whatever their number and however they arrive.
TEST_F(StandInSerial, HandsOutMoreThanOneReadHoldsInOrder) {
  std::vector<uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<uint8_t>(i * 7);
  }
  pty_.write_master(bytes);
  for (std::size_t i = 0; i < bytes.size(); i++) {
    ASSERT_EQ(serialGetchar(fd_), bytes[i]) << "byte " << i;
  }
}

TEST_F(StandInSerial, BytesArrivingInPiecesComeInOrder) {
  std::thread sender([this] {
    for (const std::vector<uint8_t> &piece :
         {std::vector<uint8_t>{0x01, 0x03}, {0x02}, {0x00, 0xEB, 0x39, 0xC4}}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      pty_.write_master(piece);
    }
  });
  std::vector<int> got;
  for (int i = 0; i < 7; i++) {
    got.push_back(serialGetchar(fd_));
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{0x01, 0x03, 0x02, 0x00, 0xEB, 0x39, 0xC4}));
}

TEST_F(StandInSerial, SendsWhileHoldingReceivedBytes) {
  pty_.write_master({0x11, 0x22, 0x33});
  ASSERT_EQ(serialGetchar(fd_), 0x11);
  serialPutchar(fd_, 0xAA);
  EXPECT_EQ(pty_.read_master(1), std::vector<uint8_t>{0xAA});
  EXPECT_EQ(serialGetchar(fd_), 0x22);
  EXPECT_EQ(serialGetchar(fd_), 0x33);
}

TEST_F(StandInSerial, FlushDiscardsWhatWasFetchedButNotHandedOut) {
  pty_.write_master({0x11, 0x22, 0x33});
  ASSERT_EQ(serialGetchar(fd_), 0x11);
  serialFlush(fd_);
  pty_.write_master({0x44});
  EXPECT_EQ(serialGetchar(fd_), 0x44);
}

TEST_F(StandInSerial, TimesOutOnceTheFetchedBytesAreHandedOut) {
  pty_.write_master({0x11, 0x22});
  ASSERT_EQ(serialGetchar(fd_), 0x11);
  ASSERT_EQ(serialGetchar(fd_), 0x22);
  // The wait itself is the library's ten seconds; the test only bounds it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(serialGetchar(fd_), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(9)) << "a time-out, not an error";
  EXPECT_LT(waited, std::chrono::seconds(30));
}

// What the port holds once it is there: a bounded wait, for a pty.
int available_once(int fd, int expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int available = serialDataAvail(fd);
  while (available != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    available = serialDataAvail(fd);
  }
  return available;
}

// The program listens for late answers by asking what waits: the bytes
// fetched and not yet handed out count with those the port holds.
TEST_F(StandInSerial, CountsTheBytesWaitingWithThoseFetched) {
  EXPECT_EQ(serialDataAvail(fd_), 0);
  pty_.write_master({0x11, 0x22, 0x33});
  ASSERT_EQ(available_once(fd_, 3), 3);
  ASSERT_EQ(serialGetchar(fd_), 0x11);
  EXPECT_EQ(serialDataAvail(fd_), 2);
  pty_.write_master({0x44});
  EXPECT_EQ(available_once(fd_, 3), 3);
  serialFlush(fd_);
  EXPECT_EQ(serialDataAvail(fd_), 0);
}

// The program tells a device that went away from a silent one by the read's
// errno and the port's hang-up. The kernel drops what the port held when it
// hangs up; what was fetched before still comes, then the hang-up.
TEST_F(StandInSerial, HandsOutWhatWasFetchedThenReportsTheHangUp) {
  pty_.write_master({0x11, 0x22, 0x33});
  ASSERT_EQ(serialGetchar(fd_), 0x11);
  pty_.close_slave();
  pty_.close_master();
  EXPECT_EQ(serialGetchar(fd_), 0x22);
  EXPECT_EQ(serialGetchar(fd_), 0x33);
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(serialGetchar(fd_), -1);
  const int reason = errno;
  pollfd port{fd_, POLLIN, 0};
  EXPECT_TRUE(reason == EIO ||
              (poll(&port, 1, 0) == 1 && (port.revents & POLLHUP) != 0))
      << std::strerror(reason);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "a hang-up ends the read at once";
}

TEST(StandInSerialPorts, KeepEachPortsBytesApart) {
  PtyPair first;
  PtyPair second;
  const int a = serialOpen(first.slave_path().c_str(), 9600);
  const int b = serialOpen(second.slave_path().c_str(), 9600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  first.write_master({0x11, 0x12});
  second.write_master({0x21, 0x22});
  EXPECT_EQ(serialGetchar(a), 0x11);
  EXPECT_EQ(serialGetchar(b), 0x21);
  EXPECT_EQ(serialGetchar(a), 0x12);
  EXPECT_EQ(serialGetchar(b), 0x22);
  serialClose(a);
  serialClose(b);
}

// A port opened again may get the closed one's descriptor number: nothing
// the closed port brought may come out of the new one.
TEST(StandInSerialPorts, AReopenedPortHoldsNothingOfTheClosedOne) {
  PtyPair old_port;
  PtyPair new_port;
  const int fd = serialOpen(old_port.slave_path().c_str(), 9600);
  ASSERT_GE(fd, 0);
  old_port.write_master({0x11, 0x22, 0x33});
  ASSERT_EQ(serialGetchar(fd), 0x11);
  serialClose(fd);
  const int again = serialOpen(new_port.slave_path().c_str(), 9600);
  ASSERT_EQ(again, fd) << "the test needs the number used again";
  new_port.write_master({0x44});
  EXPECT_EQ(serialGetchar(again), 0x44);
  serialClose(again);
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
  struct sigaction action = {};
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
