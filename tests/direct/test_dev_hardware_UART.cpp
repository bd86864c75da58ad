// The direct serial driver on a real pty: the driver opens the slave by its
// path, the test talks through the master and reads the attributes back.
#include "dev_hardware_UART.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pty_pair.h"

namespace {

using kelmor::test::Child;
using kelmor::test::describe_status;
using kelmor::test::PtyPair;

// Runs body with standard error on a pipe; returns what it wrote there.
std::string stderr_of(const std::function<void()> &body) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  body();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  return text;
}

std::string perror_text(const std::string &text, int error) {
  return text + ": " + std::strerror(error) + "\n";
}

struct Frame {
  int32_t databits;
  int32_t stopbits;
  int32_t parity;
};

int set_frame(const Frame &frame) {
  return DEV_HARDWARE_UART_Set(frame.databits, frame.stopbits, frame.parity);
}

std::string describe(const Frame &frame) {
  return std::to_string(frame.databits) + "," + std::to_string(frame.stopbits) +
         ",'" + static_cast<char>(frame.parity) + "'";
}

// A frame as a test name: 8N1 for 8 data bits, no parity, 1 stop bit.
std::string name_of(const Frame &frame) {
  return std::to_string(frame.databits) + static_cast<char>(frame.parity) +
         std::to_string(frame.stopbits);
}

// Flags of a cooked terminal that raw mode does not name.
constexpr tcflag_t OTHER_IFLAGS = IGNBRK;
constexpr tcflag_t OTHER_OFLAGS = ONOCR;
constexpr tcflag_t OTHER_LFLAGS = ECHOK | IEXTEN;

// What a terminal holds before anyone makes it raw: echo, line editing,
// signals, CR-to-NL mapping, output processing, two stop bits, another speed,
// and no control character 0.
void make_cooked(int tty) {
  termios tio{};
  ASSERT_EQ(tcgetattr(tty, &tio), 0);
  tio.c_iflag |= ICRNL | INLCR | IXON | IXOFF | IXANY | INPCK | OTHER_IFLAGS;
  tio.c_oflag |= OPOST | ONLCR | OCRNL | OTHER_OFLAGS;
  tio.c_lflag |= ICANON | ECHO | ECHOE | ISIG | OTHER_LFLAGS;
  tio.c_cflag |= CSTOPB | PARODD;
  for (std::size_t i = 0; i < NCCS; i++) {
    tio.c_cc[i] = static_cast<cc_t>(i + 1);
  }
  cfsetspeed(&tio, B115200);
  ASSERT_EQ(tcsetattr(tty, TCSANOW, &tio), 0);
}

class DirectUart : public testing::Test {
 protected:
  void SetUp() override {
    make_cooked(pty_.slave());
    UART_Set = termios{};  // as at process start, whatever ran before
    DEV_HARDWARE_UART_begin(pty_.slave_path().c_str());
  }
  void TearDown() override { DEV_HARDWARE_UART_end(); }

  // The attributes the pty stores for the port.
  termios port() const {
    termios tio{};
    EXPECT_EQ(tcgetattr(pty_.slave(), &tio), 0);
    return tio;
  }
  int pending_input() const {
    int count = 0;
    EXPECT_EQ(ioctl(pty_.slave(), FIONREAD, &count), 0);
    return count;
  }
  // Sends bytes from the far end and waits until the port holds them all.
  void send(const std::vector<uint8_t> &bytes) const {
    const int before = pending_input();
    pty_.write_master(bytes);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pending_input() < before + static_cast<int>(bytes.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(pending_input(), before + static_cast<int>(bytes.size()));
  }

  PtyPair pty_;
};

constexpr tcflag_t FRAME_BITS = CSIZE | PARENB | PARODD | CSTOPB;

void expect_raw_9600_8n1(const termios &tio) {
  EXPECT_EQ(tio.c_iflag, 0U);
  EXPECT_EQ(tio.c_oflag, 0U);
  EXPECT_EQ(tio.c_lflag, 0U);
  EXPECT_EQ(tio.c_cflag, CS8 | CREAD | CLOCAL | B9600);
  EXPECT_EQ(cfgetispeed(&tio), B9600);
  EXPECT_EQ(cfgetospeed(&tio), B9600);
  for (std::size_t i = 0; i < NCCS; i++) {
    const cc_t expected = i == VTIME ? 150 : i == VMIN ? 1 : 0;
    EXPECT_EQ(tio.c_cc[i], expected) << "c_cc[" << i << "]";
  }
}

TEST_F(DirectUart, BeginLeavesOnlyRaw9600EightNoneOne) {
  EXPECT_EQ(fcntl(hardware_UART.fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK),
            O_RDWR);
  {
    SCOPED_TRACE("UART_Set");
    expect_raw_9600_8n1(UART_Set);
  }
  {
    SCOPED_TRACE("port");
    expect_raw_9600_8n1(port());
  }
}

TEST_F(DirectUart, SetMakesACookedPortRawAndKeepsWhatItDoesNotName) {
  make_cooked(pty_.slave());
  const termios cooked = port();
  ASSERT_EQ(DEV_HARDWARE_UART_Set(8, 1, 'N'), 1);
  const termios now = port();
  EXPECT_EQ(now.c_iflag, OTHER_IFLAGS);
  EXPECT_EQ(now.c_oflag, OTHER_OFLAGS);
  EXPECT_EQ(now.c_lflag, OTHER_LFLAGS);
  EXPECT_EQ(now.c_cflag & (CSTOPB | PARODD | CLOCAL), PARODD | CLOCAL);
  EXPECT_EQ(cfgetospeed(&now), B115200);
  for (std::size_t i = 0; i < NCCS; i++) {
    const cc_t expected = i == VTIME ? 150 : i == VMIN ? 1 : cooked.c_cc[i];
    EXPECT_EQ(now.c_cc[i], expected) << "c_cc[" << i << "]";
  }
}

TEST_F(DirectUart, SpeedTableTakesRatesAndCodes) {
  // Neighbouring rows name different speeds, so a call that changes nothing
  // shows.
  const std::vector<std::pair<uint32_t, speed_t>> table = {
      {1, B50},          {2, B75},        {3, B110},       {4, B134},
      {5, B150},         {6, B200},       {7, B300},       {8, B600},
      {9, B1200},        {10, B1800},     {11, B2400},     {12, B4800},
      {13, B9600},       {14, B19200},    {15, B38400},    {4097, B57600},
      {4098, B115200},   {4099, B230400}, {0, B9600},      {50, B50},
      {75, B75},         {110, B110},     {134, B134},     {150, B150},
      {200, B200},       {300, B300},     {600, B600},     {1200, B1200},
      {1800, B1800},     {2400, B2400},   {4800, B4800},   {9600, B9600},
      {19200, B19200},   {38400, B38400}, {57600, B57600}, {115200, B115200},
      {230400, B230400}, {100, B9600},
  };
  for (const auto &[argument, speed] : table) {
    SCOPED_TRACE("setBaudrate(" + std::to_string(argument) + ")");
    DEV_HARDWARE_UART_setBaudrate(argument);
    EXPECT_EQ(cfgetispeed(&UART_Set), speed);
    EXPECT_EQ(cfgetospeed(&UART_Set), speed);
    const termios now = port();
    EXPECT_EQ(cfgetispeed(&now), speed);
    EXPECT_EQ(cfgetospeed(&now), speed);
  }
}

TEST_F(DirectUart, SetBaudrateDiscardsPendingInput) {
  send({0x55, 0xAA});
  DEV_HARDWARE_UART_setBaudrate(19200);
  EXPECT_EQ(pending_input(), 0);
}

struct SetCase {
  Frame before;
  Frame frame;
  tcflag_t frame_bits;  // of FRAME_BITS
  bool parity_check;
};

void PrintTo(const SetCase &c, std::ostream *os) {
  *os << name_of(c.before) << "_then_" << name_of(c.frame);
}

class DirectUartSet : public DirectUart,
                      public testing::WithParamInterface<SetCase> {};

// Each frame follows another, so that bits the new one must change are set
// and bits it does not name (PARODD for 'N' and 'S') are kept by the pty.
INSTANTIATE_TEST_SUITE_P(
    Frames, DirectUartSet,
    testing::Values(
        SetCase{{8, 1, 'o'}, {7, 2, 'e'}, CS7 | PARENB | CSTOPB, true},
        SetCase{{7, 1, 'O'}, {8, 2, 'S'}, CS8 | PARODD | CSTOPB, true},
        SetCase{{7, 2, 'e'}, {8, 1, 'o'}, CS8 | PARENB | PARODD, true},
        SetCase{{8, 1, 'o'}, {6, 1, 'n'}, CS6 | PARODD, false},
        SetCase{{8, 2, 's'}, {5, 1, 'E'}, CS5 | PARENB, true}),
    testing::PrintToStringParamName());

TEST_P(DirectUartSet, AppliesFrameAndKeepsTheRest) {
  const SetCase &c = GetParam();
  SCOPED_TRACE(describe(c.before) + " then " + describe(c.frame));
  DEV_HARDWARE_UART_setBaudrate(38400);
  ASSERT_EQ(set_frame(c.before), 1);
  send({0x01});
  ASSERT_EQ(set_frame(c.frame), 1);

  EXPECT_EQ(UART_Set.c_cflag & FRAME_BITS, c.frame_bits);
  EXPECT_EQ((UART_Set.c_iflag & INPCK) != 0, c.parity_check);
  // The pty stores neither data size nor PARENB; the rest it keeps.
  const termios now = port();
  EXPECT_EQ(now.c_cflag & (PARODD | CSTOPB), c.frame_bits & (PARODD | CSTOPB));
  EXPECT_EQ((now.c_iflag & INPCK) != 0, c.parity_check);
  EXPECT_EQ(cfgetospeed(&now), B38400);
  EXPECT_EQ(now.c_lflag, 0U);
  EXPECT_EQ(now.c_cc[VTIME], 150);
  EXPECT_EQ(now.c_cc[VMIN], 1);
  EXPECT_EQ(pending_input(), 0);
}

struct RefuseCase {
  Frame frame;
  const char *message;
  tcflag_t size_left;  // CSIZE in UART_Set afterwards
};

void PrintTo(const RefuseCase &c, std::ostream *os) { *os << name_of(c.frame); }

class DirectUartRefuse : public DirectUart,
                         public testing::WithParamInterface<RefuseCase> {};

INSTANTIATE_TEST_SUITE_P(
    InvalidFrames, DirectUartRefuse,
    testing::Values(RefuseCase{{9, 3, 'x'}, "Unsupported data size.\n", CS8},
                    RefuseCase{{9, 1, 'N'}, "Unsupported data size.\n", CS8},
                    RefuseCase{{4, 1, 'N'}, "Unsupported data size.\n", CS8},
                    RefuseCase{{7, 1, 'x'}, "Unsupported parity.\n", CS7},
                    RefuseCase{{7, 3, 'x'}, "Unsupported parity.\n", CS7},
                    RefuseCase{{6, 3, 'N'}, "Unsupported stopbits.\n", CS6},
                    RefuseCase{{8, 0, 'e'}, "Unsupported stopbits.\n", CS8}),
    testing::PrintToStringParamName());

TEST_P(DirectUartRefuse, ReportsFirstInvalidArgumentAndAppliesNothing) {
  const RefuseCase &c = GetParam();
  SCOPED_TRACE(describe(c.frame));
  // UART_Set then says CS5 while the pty stores CS8: a refused data size must
  // leave CSIZE as read back from the port.
  ASSERT_EQ(DEV_HARDWARE_UART_Set(5, 1, 'N'), 1);
  send({0x01});
  const termios before = port();

  int result = -1;
  EXPECT_EQ(stderr_of([&] { result = set_frame(c.frame); }), c.message);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(UART_Set.c_cflag & CSIZE, c.size_left);
  const termios after = port();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(pending_input(), 1);
}

struct PartialCase {
  Frame before;
  Frame refused;
  tcflag_t kept_bits;  // PARODD and CSTOPB on the port afterwards
};

void PrintTo(const PartialCase &c, std::ostream *os) {
  *os << name_of(c.before) << "_then_" << name_of(c.refused);
}

class DirectUartPartial : public DirectUart,
                          public testing::WithParamInterface<PartialCase> {};

// 'S' clears CSTOPB before the stop bits are refused.
INSTANTIATE_TEST_SUITE_P(
    RefusedFrames, DirectUartPartial,
    testing::Values(PartialCase{{8, 1, 'N'}, {8, 3, 'o'}, PARODD},
                    PartialCase{{8, 2, 'N'}, {8, 3, 'S'}, 0}),
    testing::PrintToStringParamName());

TEST_P(DirectUartPartial, NextSetBaudrateAppliesWhatTheRefusedSetChanged) {
  const PartialCase &c = GetParam();
  SCOPED_TRACE(describe(c.before) + " then " + describe(c.refused));
  ASSERT_EQ(set_frame(c.before), 1);
  // Changed from outside: the refused Set has already put CLOCAL back.
  termios before = port();
  before.c_cflag &= ~CLOCAL;
  ASSERT_EQ(tcsetattr(pty_.slave(), TCSANOW, &before), 0);
  int result = -1;
  stderr_of([&] { result = set_frame(c.refused); });
  ASSERT_EQ(result, 0);
  const termios refused = port();
  EXPECT_EQ(std::memcmp(&before, &refused, sizeof before), 0);

  DEV_HARDWARE_UART_setBaudrate(19200);
  const termios now = port();
  EXPECT_EQ(now.c_cflag & (PARODD | CSTOPB | CLOCAL), c.kept_bits | CLOCAL);
  EXPECT_NE(now.c_iflag & INPCK, 0U);
  EXPECT_EQ(cfgetospeed(&now), B19200);
}

TEST_F(DirectUart, MovesBytesBothWaysUnchanged) {
  // Bytes a cooked terminal would map, translate or take as signals.
  const std::vector<uint8_t> out = {0x00, 0xFF, '\r', 0x03, 0x7F, '\n'};
  DEV_HARDWARE_UART_write(out.data(), static_cast<uint32_t>(out.size() - 1));
  DEV_HARDWARE_UART_writeByte(out.back());
  EXPECT_EQ(pty_.read_master(out.size() + 1, std::chrono::milliseconds(200)),
            out);

  const std::vector<uint8_t> in = {'\r', 0x03, 0x7F, 0x00, 0xFF};
  send(in);
  std::vector<uint8_t> got = {DEV_HARDWARE_UART_readByte()};
  got.resize(in.size());
  EXPECT_EQ(DEV_HARDWARE_UART_read(got.data() + 1,
                                   static_cast<uint32_t>(in.size() - 1)),
            0);
  EXPECT_EQ(got, in);
}

TEST_F(DirectUart, ReadReturnsWhatHasArrived) {
  send({0x12, 0x34});
  std::vector<uint8_t> buffer(8, 0xEE);
  EXPECT_EQ(DEV_HARDWARE_UART_read(buffer.data(),
                                   static_cast<uint32_t>(buffer.size())),
            0);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0x12, 0x34, 0xEE, 0xEE, 0xEE, 0xEE,
                                          0xEE, 0xEE}));
}

TEST(DirectUartOpen, FailedOpenExitsWithStatusOne) {
  Child child([] {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    DEV_HARDWARE_UART_begin("/nonexistent-kelmor/ttyS9");
    return 0;
  });
  const int status = child.wait_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << describe_status(status);
  EXPECT_EQ(child.output(),
            perror_text("Failed to open UART device.\n", ENOENT));
}

TEST(DirectUartOpen, DeviceThatIsNoTerminalStaysOpenWithMessages) {
  const std::string messages =
      stderr_of([] { DEV_HARDWARE_UART_begin("/dev/null"); });
  EXPECT_EQ(messages, perror_text("tcsetattr fd", ENOTTY) +
                          perror_text("tcgetattr fd", ENOTTY));
  EXPECT_NE(fcntl(hardware_UART.fd, F_GETFD), -1);
  EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 0) << "a read of nothing gives 0";

  // Closed behind the driver's back, so that its own close fails.
  close(hardware_UART.fd);
  EXPECT_EQ(stderr_of([] { DEV_HARDWARE_UART_end(); }),
            perror_text("Failed to close UART device.\n", EBADF));
}

}  // namespace
