#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "DEV_Config.h"
#include "fake_wiringpi.h"

namespace {

using Calls = std::vector<std::string>;
using kelmor::fake::library;

class DeviceLayer : public testing::Test {
 protected:
  void SetUp() override {
    kelmor::fake::reset_library();
    UART_fd = UART_NO_PORT;
    UART_Device = nullptr;
  }
  static Calls &calls() { return library().calls; }
};

TEST_F(DeviceLayer, ReportsAFailedLibraryStartAndSetsNothingUp) {
  library().setup_result = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(DEV_ModuleInit(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "set wiringPi lib failed\t!!! \r\n");
  EXPECT_EQ(calls(), Calls{"wiringPiSetupGpio"});
}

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

struct FailedOpen {
  std::string name;
  std::vector<int> open_results;
  std::string console;
  Calls calls;
};

void PrintTo(const FailedOpen &c, std::ostream *os) { *os << c.name; }

class DeviceLayerFailedOpen : public DeviceLayer,
                              public testing::WithParamInterface<FailedOpen> {};

TEST_P(DeviceLayerFailedOpen, SaysWhyAndReportsFailure) {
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

TEST_F(DeviceLayer, ExitDiscardsPendingBytesAndClosesThePort) {
  UART_fd = 7;
  DEV_ModuleExit();
  EXPECT_EQ(calls(), (Calls{"serialFlush 7", "serialClose 7"}));
}

TEST_F(DeviceLayer, ExitBeforeAnyPortWasOpenedTouchesNoDescriptor) {
  DEV_ModuleExit();
  EXPECT_EQ(calls(), Calls{});
}

struct PinMode {
  uint16_t mode;
  Calls calls;
};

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
                    PinMode{0xFFFF, {"pinMode 17 1"}}));

TEST_F(DeviceLayer, WrappersPassStraightThrough) {
  UART_fd = 3;
  DEV_Digital_Write(27, 1);
  EXPECT_EQ(DEV_Digital_Read(27), 1) << "cut to the low 8 bits";
  DEV_Delay_ms(2000);
  UART_Write_Byte(0xA5);
  const uint8_t bytes[] = {0x01, 0xFF};
  UART_Write_nByte(bytes, 0);
  UART_Write_nByte(bytes, 2);
  library().getchar_results = {0xFE};
  EXPECT_EQ(UART_Read_Byte(), 0xFE);
  EXPECT_EQ(UART_Read_Byte(), -1) << "a time-out passes through unchanged";
  UART_Flush();
  EXPECT_EQ(calls(), (Calls{"digitalWrite 27 1", "digitalRead 27", "delay 2000",
                            "serialPutchar 3 165", "serialPutchar 3 1",
                            "serialPutchar 3 255", "serialGetchar 3",
                            "serialGetchar 3", "serialFlush 3"}));
}

}  // namespace
