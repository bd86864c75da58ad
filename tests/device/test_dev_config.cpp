#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DEV_Config.h"
#include "Service.h"
#include "child_process.h"
#include "fake_wiringpi.h"
#include "notify_socket.h"
#include "pty_pair.h"
#include "temp_dir.h"

namespace {

using Calls = std::vector<std::string>;
using kelmor::fake::library;

class DeviceLayer : public testing::Test {
 protected:
  void SetUp() override {
    kelmor::fake::reset_library();
    UART_fd = UART_NO_PORT;
    UART_Device = nullptr;
    TXDEN_1 = DEV_NO_PIN;
    TXDEN_2 = DEV_NO_PIN;
  }
  // The pins as board detection leaves them, for a start that must not
  // drive them.
  static void choose_pins() {
    TXDEN_1 = 27;
    TXDEN_2 = 22;
  }
  static Calls &calls() { return library().calls; }
};

// wiringPi 3.x's wiringPiSetupGpio returns 0 whatever its setup found: only
// wiringPiSetup's result tells. The system library says nothing then:
// standard error names the call and the library's own way to see why.
TEST_F(DeviceLayer, ReportsAFailedLibraryStartAndSetsNothingUp) {
  library().setup_fails = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(DEV_ModuleInit(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(program_invocation_short_name) +
                ": wiringPiSetup() failed; WIRINGPI_DEBUG=1 shows why\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "set wiringPi lib failed\t!!! \r\n");
  EXPECT_EQ(calls(), Calls{"wiringPiSetup"});
}

struct SetupCodes {
  const char *before;
  const char *at_setup;
};

// Named by WIRINGPI_CODES before the set-up.
void PrintTo(const SetupCodes &c, std::ostream *os) {
  *os << (c.before != nullptr ? c.before : "unset");
}

class DeviceLayerSetupCodes : public DeviceLayer,
                              public testing::WithParamInterface<SetupCodes> {};

// The system library ends the process on a failed setup unless
// WIRINGPI_CODES is set; a value the user set is kept. In a child: without
// the variable the fake library ends the process, as the real one does.
TEST_P(DeviceLayerSetupCodes, AsksTheLibraryToReturnFailures) {
  const SetupCodes codes = GetParam();
  kelmor::test::Child child([codes] {
    if (codes.before != nullptr) {
      setenv("WIRINGPI_CODES", codes.before, 1);
    } else {
      unsetenv("WIRINGPI_CODES");
    }
    library().setup_fails = true;
    // Its stderr line is checked above; here it would only reach the log.
    std::freopen("/dev/null", "w", stderr);
    const int result = DEV_ModuleInit();
    std::printf("WIRINGPI_CODES=%s\n", library().setup_codes != nullptr
                                           ? library().setup_codes
                                           : "(unset)");
    return result;
  });
  const int status = child.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << kelmor::test::describe_status(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(child.output(), std::string("set wiringPi lib failed\t!!! \r\n"
                                        "WIRINGPI_CODES=") +
                                codes.at_setup + "\n");
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerSetupCodes,
                         testing::Values(SetupCodes{nullptr, "1"},
                                         SetupCodes{"verbose", "verbose"}),
                         testing::PrintToStringParamName());

TEST_F(DeviceLayer, OpensThePortClosesItAndOpensItAgainAtNineSixHundred) {
  library().open_results = {5, 6};
  const char *path = "/dev/ttySC1";
  testing::internal::CaptureStdout();
  EXPECT_EQ(DEV_UART_Init(path), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "set uart success  !!! \r\nset uart success  !!! \r\n");
  EXPECT_EQ(calls(), (Calls{"serialOpen /dev/ttySC1 9600", "serialClose 5",
                            "serialOpen /dev/ttySC1 9600"}));
  EXPECT_EQ(UART_fd, 6);
  EXPECT_EQ(UART_Device, path) << "keeps the caller's string";
}

// The system library keeps whatever flow control the port had; XON/XOFF
// would eat bytes 0x11 and 0x13 of the frames. Each open gets it cleared, and
// nothing else of the port's settings changes.
TEST_F(DeviceLayer, ClearsFlowControlAfterEachOpen) {
  const kelmor::test::PtyPair first;
  const kelmor::test::PtyPair second;
  constexpr tcflag_t kSoftware = IXON | IXOFF | IXANY;
  termios before[2]{};
  for (const int fd : {first.slave(), second.slave()}) {
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    tio.c_cflag |= CRTSCTS | PARENB;
    tio.c_iflag |= kSoftware | ICRNL;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    ASSERT_EQ(tcgetattr(fd, &before[fd == first.slave() ? 0 : 1]), 0);
  }
  ASSERT_NE(before[0].c_cflag & CRTSCTS, 0U) << "the pty keeps CRTSCTS";
  library().open_results = {first.slave(), second.slave()};
  testing::internal::CaptureStdout();
  ASSERT_EQ(DEV_UART_Init("/dev/ttySC1"), 0);
  testing::internal::GetCapturedStdout();
  for (const int fd : {first.slave(), second.slave()}) {
    SCOPED_TRACE(fd == first.slave() ? "first open" : "reopen");
    const termios &was = before[fd == first.slave() ? 0 : 1];
    termios now{};
    ASSERT_EQ(tcgetattr(fd, &now), 0);
    EXPECT_EQ(now.c_cflag, was.c_cflag & ~static_cast<tcflag_t>(CRTSCTS));
    EXPECT_EQ(now.c_iflag, was.c_iflag & ~kSoftware);
    EXPECT_EQ(now.c_oflag, was.c_oflag);
    EXPECT_EQ(now.c_lflag, was.c_lflag);
  }
}

TEST_F(DeviceLayer, WireTimeFollowsTheRateThePortWasOpenedWith) {
  library().open_results = {5, 6, 7, -1};
  testing::internal::CaptureStdout();
  ASSERT_EQ(DEV_UART_Init("/dev/ttySC1"), 0);
  // Ten bits a byte: 9 bytes at 9600 baud are 9375 us.
  EXPECT_EQ(UART_Wire_Time_us(9), 9375U);
  EXPECT_EQ(UART_Wire_Time_us(1), 1042U) << "rounded up";
  ASSERT_EQ(UART_Set_Baudrate(115200), 0);
  EXPECT_EQ(UART_Wire_Time_us(9), 782U);
  EXPECT_EQ(UART_Set_Baudrate(9600), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(UART_Wire_Time_us(9), 0U) << "no port, no rate";
}

// One write a frame: a frame written byte by byte can be split on the wire.
TEST_F(DeviceLayer, WritesAFrameWithOneSystemCall) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  UART_fd = ends[0];
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  UART_Write_nByte(frame, 0);
  UART_Write_nByte(frame, sizeof frame);
  // Each write is one message on a packet socket.
  uint8_t got[16];
  EXPECT_EQ(recv(ends[1], got, sizeof got, MSG_DONTWAIT), 8);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 8),
            std::vector<uint8_t>(frame, frame + 8));
  EXPECT_EQ(recv(ends[1], got, sizeof got, MSG_DONTWAIT), -1);
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(calls(), Calls{});
}

// Only lower bounds: on a loaded machine the wait may end late, never early.
TEST_F(DeviceLayer, CountsTheSilenceFromTheOpeningThenFromEachByteRead) {
  using Clock = std::chrono::steady_clock;
  constexpr auto gap = std::chrono::milliseconds(40);
  const Clock::time_point before_open = Clock::now();
  testing::internal::CaptureStdout();
  ASSERT_EQ(DEV_UART_Init("/dev/ttySC1"), 0);
  testing::internal::GetCapturedStdout();
  UART_Wait_Silence_us(40000);
  EXPECT_GE(Clock::now() - before_open, gap);

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  library().getchar_results = {0x41};
  const Clock::time_point before_byte = Clock::now();
  ASSERT_EQ(UART_Read_Byte(), 0x41);
  UART_Wait_Silence_us(40000);
  EXPECT_GE(Clock::now() - before_byte, gap);
}

struct FailedOpen {
  std::string name;
  std::vector<int> open_results;
  std::string console;
  Calls calls;
};

void PrintTo(const FailedOpen &c, std::ostream *os) { *os << c.name; }

class DeviceLayerFailedOpen : public DeviceLayer,
                              public testing::WithParamInterface<FailedOpen> {};

TEST_P(DeviceLayerFailedOpen, SaysWhyAndReportsFailureDrivingNoPin) {
  choose_pins();
  library().open_results.assign(GetParam().open_results.begin(),
                                GetParam().open_results.end());
  library().open_errno = ENOENT;
  testing::internal::CaptureStdout();
  EXPECT_EQ(DEV_UART_Init("/dev/ttySC1"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().console);
  EXPECT_EQ(calls(), GetParam().calls);
  EXPECT_EQ(UART_fd, UART_NO_PORT);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, DeviceLayerFailedOpen,
    testing::Values(FailedOpen{"first_open",
                               {-1},
                               "set uart failed\t!!! \r\n"
                               "/dev/ttySC1: No such file or directory\r\n",
                               {"serialOpen /dev/ttySC1 9600"}},
                    FailedOpen{
                        "reopen",
                        {4, -1},
                        "set uart success  !!! \r\nset uart failed\t!!! \r\n"
                        "/dev/ttySC1: No such file or directory\r\n",
                        {"serialOpen /dev/ttySC1 9600", "serialClose 4",
                         "serialOpen /dev/ttySC1 9600"}}),
    [](const auto &info) { return info.param.name; });

// ---- A port that another process holds ------------------------------------

// A descriptor of its own on path, as another program's open.
int open_again(const std::string &path) {
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

struct PortInUse {
  std::string name;
  bool at_reopen;  // the other process took the port between close and reopen
  std::string console;
};

void PrintTo(const PortInUse &c, std::ostream *os) { *os << c.name; }

class DeviceLayerPortInUse : public DeviceLayer,
                             public testing::WithParamInterface<PortInUse> {};

// Another process holds the lock on the port: the open is given back, the
// console says the device is in use, the layer reports failure, and the
// pins, which the holder drives, stay untouched.
TEST_P(DeviceLayerPortInUse, GivesThePortBackAndSaysItIsInUse) {
  choose_pins();
  const kelmor::test::PtyPair free_port;
  const kelmor::test::PtyPair held_port;
  const int other = open_again(held_port.slave_path());
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  const int ours = open_again(held_port.slave_path());
  ASSERT_GE(ours, 0);
  if (GetParam().at_reopen) {
    library().open_results = {free_port.slave(), ours};
  } else {
    library().open_results = {ours};
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(DEV_UART_Init("/dev/ttySC1"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().console);
  Calls expected{"serialOpen /dev/ttySC1 9600"};
  if (GetParam().at_reopen) {
    expected.insert(expected.end(),
                    {"serialClose " + std::to_string(free_port.slave()),
                     "serialOpen /dev/ttySC1 9600"});
  }
  expected.push_back("serialClose " + std::to_string(ours));
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(UART_fd, UART_NO_PORT);
  close(ours);
  close(other);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, DeviceLayerPortInUse,
    testing::Values(PortInUse{"first_open", false,
                              "set uart failed\t!!! \r\n"
                              "/dev/ttySC1: in use by another program\r\n"},
                    PortInUse{
                        "reopen", true,
                        "set uart success  !!! \r\nset uart failed\t!!! \r\n"
                        "/dev/ttySC1: in use by another program\r\n"}),
    [](const auto &info) { return info.param.name; });

// Between its opens the layer holds the port locked and in exclusive mode,
// where an open by a normal user is refused (the mode is told by that, as
// qemu-user passes no TIOCGEXCL on). The mode lasts as long as the
// terminal, past a close while the pty's other side is open: each close
// clears it first, or the reopen, and every later start, would be refused.
TEST_F(DeviceLayer, HoldsThePortExclusiveAndLockedUntilItClosesIt) {
  const kelmor::test::PtyPair first;
  const kelmor::test::PtyPair second;
  library().open_results = {first.slave(), second.slave()};
  testing::internal::CaptureStdout();
  ASSERT_EQ(DEV_UART_Init("/dev/ttySC1"), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kelmor::test::open_as_normal_user(first.slave_path()), 0)
      << "not cleared before the reopen";
  EXPECT_EQ(kelmor::test::open_as_normal_user(second.slave_path()), EBUSY);
  const int other = open_again(second.slave_path());
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(other);

  DEV_ModuleExit();
  EXPECT_EQ(kelmor::test::open_as_normal_user(second.slave_path()), 0)
      << "not cleared at the stop";
}

// ---- A serial device that goes away ----------------------------------------

struct LostDevice {
  std::string name;
  bool far_end_closed;  // the pty's master, as a driver that went away
  int read_errno;       // what the library's failed read left in errno
  bool reads;           // a read found the loss, else a write
  std::string reason;
};

void PrintTo(const LostDevice &c, std::ostream *os) { *os << c.name; }

class DeviceLayerLostDevice : public DeviceLayer,
                              public testing::WithParamInterface<LostDevice> {};

void write_request() {
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  UART_Write_nByte(frame, sizeof frame);
}

// On a real pty: the program ends in a child, whose exit handler prints the
// library calls made after the line, and status 1. Under a service manager
// it also says that it stops, and serves no reading from then on.
TEST_P(DeviceLayerLostDevice, SaysWhichAndWhyThenClosesThePortAndExitsOne) {
  const LostDevice &c = GetParam();
  kelmor::test::PtyPair pty;
  if (c.far_end_closed) {
    pty.close_master();
  }
  library().getchar_errno = c.read_errno;
  const int port = pty.slave();
  kelmor::test::NotifySocket manager(kelmor::test::NotifySocket::Kind::kPath);
  kelmor::test::TempDir runtime;
  kelmor::test::Child child([&] {
    setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    setenv("RUNTIME_DIRECTORY", runtime.path().c_str(), 1);
    SERVICE_init(DEV_Time_us);
    SERVICE_ready();
    UART_Device = "/dev/ttySC1";
    UART_fd = port;
    library().calls.clear();
    std::atexit(kelmor::fake::print_calls);
    if (c.reads) {
      UART_Read_Byte();
    } else {
      write_request();
    }
    return 0;
  });
  const int status = child.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << kelmor::test::describe_status(status);
  const std::string fd = std::to_string(port);
  const std::string read_call = c.reads ? "serialGetchar " + fd + "\n" : "";
  EXPECT_EQ(child.output(), "/dev/ttySC1: serial device lost: " + c.reason +
                                "\r\n" + read_call + "serialFlush " + fd +
                                "\nserialClose " + fd + "\n");
  const std::vector<std::string> messages = manager.pending();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "STOPPING=1");
  EXPECT_NE(access(runtime.path("kelmor-poll.prom").c_str(), F_OK), 0)
      << "the metrics file stayed";
}

INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, DeviceLayerLostDevice,
    testing::Values(
        LostDevice{"write_after_hang_up", true, 0, false, "Input/output error"},
        LostDevice{"read_after_hang_up", true, 0, true, "hung up"},
        LostDevice{"read_failed", false, EIO, true, "Input/output error"}),
    [](const auto &info) { return info.param.name; });

TEST_F(DeviceLayer, AReadTimeOutOnALivePortIsSilenceNotALoss) {
  kelmor::test::PtyPair pty;
  UART_fd = pty.slave();
  errno = EIO;  // left over from an earlier call
  EXPECT_EQ(UART_Read_Byte(), -1);
  EXPECT_EQ(calls(), Calls{"serialGetchar " + std::to_string(pty.slave())});
}

// A pty has no transmitter to ask about: the turn-round falls back to timing.
TEST_F(DeviceLayer, APtyCannotTellWhetherItsTransmitterIsEmpty) {
  kelmor::test::PtyPair pty;
  UART_fd = pty.slave();
  EXPECT_EQ(UART_Tx_Empty(), -1);
}

// Such a port never answers: every later turn-round is spared the call (errno
// shows whether it was made), until a port is opened again.
TEST_F(DeviceLayer, APortThatCannotTellIsAskedOnceUntilOpenedAgain) {
  kelmor::test::PtyPair pty;
  library().open_results = {pty.slave(), pty.slave(), pty.slave()};
  testing::internal::CaptureStdout();
  ASSERT_EQ(DEV_UART_Init("/dev/ttySC1"), 0);
  errno = 0;
  EXPECT_EQ(UART_Tx_Empty(), -1);
  EXPECT_EQ(errno, ENOTTY) << "the port is asked";
  errno = 0;
  EXPECT_EQ(UART_Tx_Empty(), -1);
  EXPECT_EQ(errno, 0) << "the port is asked again";
  ASSERT_EQ(UART_Set_Baudrate(9600), 0);
  testing::internal::GetCapturedStdout();
  errno = 0;
  EXPECT_EQ(UART_Tx_Empty(), -1);
  EXPECT_EQ(errno, ENOTTY) << "the port opened again is not asked";
}

// A full output buffer is no loss: the write waits until there is room.
TEST_F(DeviceLayer, AWriteThatWouldBlockWaitsForRoomAndSendsItAll) {
  kelmor::test::PtyPair pty;
  UART_fd = pty.slave();
  ASSERT_EQ(fcntl(UART_fd, F_SETFL, O_NONBLOCK), 0);
  std::vector<uint8_t> filled;
  const uint8_t fill[256] = {};
  for (ssize_t n = 0; n >= 0; n = write(UART_fd, fill, sizeof fill)) {
    filled.insert(filled.end(), fill, fill + n);
  }
  ASSERT_EQ(errno, EAGAIN);
  std::thread writer(write_request);
  const std::vector<uint8_t> got = pty.read_master(filled.size() + 8);
  writer.join();
  ASSERT_EQ(got.size(), filled.size() + 8);
  EXPECT_EQ(
      std::vector<uint8_t>(got.end() - 8, got.end()),
      (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
}

TEST_F(DeviceLayer, ExitDiscardsPendingBytesAndClosesThePort) {
  UART_fd = 7;
  DEV_ModuleExit();
  EXPECT_EQ(calls(), (Calls{"serialFlush 7", "serialClose 7"}));
}

TEST_F(DeviceLayer, ExitBeforeSetUpTouchesNoPinAndNoDescriptor) {
  DEV_ModuleExit();
  EXPECT_EQ(calls(), Calls{});
}

struct PinMode {
  uint16_t mode;
  Calls calls;
};

void PrintTo(const PinMode &c, std::ostream *os) { *os << "mode_" << c.mode; }

class DeviceLayerPinMode : public DeviceLayer,
                           public testing::WithParamInterface<PinMode> {};

TEST_P(DeviceLayerPinMode, ZeroIsAnInputWithPullUpAnythingElseAnOutput) {
  DEV_GPIO_Mode(17, GetParam().mode);
  EXPECT_EQ(calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceLayer, DeviceLayerPinMode,
    testing::Values(PinMode{0, {"pinMode 17 0", "pullUpDnControl 17 2"}},
                    PinMode{1, {"pinMode 17 1"}},
                    PinMode{0xFFFF, {"pinMode 17 1"}}),
    testing::PrintToStringParamName());

}  // namespace
