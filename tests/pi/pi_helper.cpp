// Helper for the checks on the emulated Raspberry Pi, run there by the guest
// script.
//
// kelmor-pi-helper hold CHIP PIN
//   claims the line as another program would, prints "held" and waits for a
//   signal.
// kelmor-pi-helper frames DEVICE FRAME...
//   applies each frame (data bits, stop bits, parity, as "72e") with the
//   direct serial driver and prints what the port then holds, read back with
//   tcgetattr.
// kelmor-pi-helper release-after MS
//   asks the probe at address 1 on /dev/ttySC1 for its temperature twice a
//   second through the program's device layer, as kelmor-poll does, but
//   turns BCM 27 back to receive MS ms after the write instead of when the
//   UART has sent the request: the program that a check of the turn-round
//   must catch. Prints each reading as kelmor-poll does; ends on a signal.
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DEV_Config.h"
#include "dev_hardware_UART.h"

namespace {

constexpr char HOLDER[] = "kelmor-pi-helper";

int hold(const char *chip, const char *pin) {
  const int fd = open(chip, O_RDWR | O_CLOEXEC);
  gpio_v2_line_request request{};
  request.offsets[0] = static_cast<uint32_t>(std::atoi(pin));
  request.num_lines = 1;
  request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
  std::memcpy(request.consumer, HOLDER, sizeof HOLDER);
  if (fd < 0 || ioctl(fd, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
    std::perror("hold");
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  pause();
  close(request.fd);
  close(fd);
  return 0;
}

const char *data_size_name(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return "cs5";
    case CS6:
      return "cs6";
    case CS7:
      return "cs7";
    default:
      return "cs8";
  }
}

// One line per frame: "72e applied=1 cs7 parenb -parodd cstopb inpck".
int frames(const char *device, int count, char **list) {
  DEV_HARDWARE_UART_begin(device);
  for (int i = 0; i < count; i++) {
    const std::string frame = list[i];
    if (frame.size() != 3) {
      std::fprintf(stderr, "frames: bad frame %s\n", frame.c_str());
      return 2;
    }
    const int applied =
        DEV_HARDWARE_UART_Set(frame[0] - '0', frame[1] - '0', frame[2]);
    termios tio{};
    if (tcgetattr(hardware_UART.fd, &tio) != 0) {
      std::perror("tcgetattr");
      return 1;
    }
    std::printf("%s applied=%d %s %sparenb %sparodd %scstopb %sinpck\n",
                frame.c_str(), applied, data_size_name(tio.c_cflag),
                (tio.c_cflag & PARENB) != 0 ? "" : "-",
                (tio.c_cflag & PARODD) != 0 ? "" : "-",
                (tio.c_cflag & CSTOPB) != 0 ? "" : "-",
                (tio.c_iflag & INPCK) != 0 ? "" : "-");
  }
  DEV_HARDWARE_UART_end();
  return 0;
}

int release_after(const char *ms) {
  static const uint8_t request[] = {0x01, 0x03, 0x00, 0x00,
                                    0x00, 0x01, 0x84, 0x0A};
  constexpr int ANSWER_LEN = 7;
  // Started in the background by a shell, it would ignore SIGINT.
  std::signal(SIGINT, SIG_DFL);
  if (DEV_ModuleInit() != 0 || DEV_UART_Init("/dev/ttySC1") != 0) {
    return 1;
  }
  for (;;) {
    UART_Flush();
    DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 0);
    UART_Write_nByte(request, sizeof request);
    DEV_Delay_ms(static_cast<uint32_t>(std::atoi(ms)));
    DEV_Digital_Write(static_cast<uint16_t>(TXDEN_1), 1);
    uint8_t answer[ANSWER_LEN] = {};
    int got = 0;
    for (int b = 0; got < ANSWER_LEN && (b = UART_Read_Byte()) >= 0; got++) {
      answer[got] = static_cast<uint8_t>(b);
    }
    if (got == ANSWER_LEN && answer[0] == request[0] &&
        answer[1] == request[1]) {
      const int raw = (answer[3] << 8) | answer[4];
      std::printf("temperature= %.1f \r\n", raw / 10.0 - 50);
      std::fflush(stdout);
    }
    DEV_Delay_ms(500);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
    return hold(argv[2], argv[3]);
  }
  if (argc >= 3 && std::strcmp(argv[1], "frames") == 0) {
    return frames(argv[2], argc - 3, argv + 3);
  }
  if (argc == 3 && std::strcmp(argv[1], "release-after") == 0) {
    return release_after(argv[2]);
  }
  std::fprintf(stderr,
               "usage: kelmor-pi-helper hold CHIP PIN | frames DEVICE "
               "FRAME... | release-after MS\n");
  return 2;
}
