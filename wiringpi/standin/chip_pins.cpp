#include "chip_pins.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bcm_pins.h"

namespace kelmor::standin::chip_pins {

namespace {

// The header chip of the Pi 1 to 3, of the Pi 4 and of the Pi 5.
constexpr std::array<const char *, 3> PI_CHIP_LABELS{
    "pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};
constexpr char CONSUMER[] = "kelmor-poll";
constexpr int MODE_OUTPUT = 1;
constexpr int PUD_DOWN = 1;
constexpr int PUD_UP = 2;
constexpr uint64_t DIRECTION_FLAGS =
    GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t BIAS_FLAGS = GPIO_V2_LINE_FLAG_BIAS_PULL_UP |
                                GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                GPIO_V2_LINE_FLAG_BIAS_DISABLED;

struct Line {
  int fd = -1;  // the line request, once claimed
  uint64_t flags = GPIO_V2_LINE_FLAG_INPUT;
  // The level an output starts at and keeps: high until written, so that a
  // transceiver's direction pin starts out listening.
  int level = 1;
};

BcmPins<Line> lines;
int chip_fd = -1;
std::string chip_path;
std::string chip_label;

Line *line_at(int pin) { return bcm_pin(lines, pin); }

std::vector<std::string> matching(const std::string &pattern) {
  glob_t found{};
  std::vector<std::string> paths;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  }
  globfree(&found);
  return paths;
}

bool is_pi_chip(const std::string &label) {
  return std::find(PI_CHIP_LABELS.begin(), PI_CHIP_LABELS.end(), label) !=
         PI_CHIP_LABELS.end();
}

// The chip's label without opening its device node, which may be root's
// only: the sysfs GPIO class, where the kernel has it, shows it to everyone.
std::string sysfs_label(const std::string &chip) {
  const std::vector<std::string> labels =
      matching("/sys/bus/gpio/devices/" + chip + "/../gpio/gpiochip*/label");
  std::string label;
  if (!labels.empty()) {
    std::ifstream(labels.front()) >> label;
  }
  return label;
}

// Opens the chip at path when it is a Pi chip; -1 otherwise. *label is the
// chip's label as far as it is known; when the open failed, *error says why.
int open_if_pi_chip(const std::string &path, std::string *label, int *error) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    *label = sysfs_label(path.substr(path.rfind('/') + 1));
    return -1;
  }
  gpiochip_info info{};
  if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0) {
    *label = std::string(info.label, strnlen(info.label, sizeof info.label));
    if (is_pi_chip(*label)) {
      return fd;
    }
  }
  close(fd);
  label->clear();
  return -1;
}

[[noreturn]] void fail(int pin, const char *what, int reason) {
  std::fprintf(stderr, "%s: GPIO%d: cannot %s line %d of %s (%s): %s\n",
               program_invocation_short_name, pin, what, pin, chip_path.c_str(),
               chip_label.c_str(), std::strerror(reason));
  std::exit(1);
}

gpio_v2_line_config config_of(const Line &line) {
  gpio_v2_line_config config{};
  config.flags = line.flags;
  if ((line.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
    config.num_attrs = 1;
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    config.attrs[0].attr.values = static_cast<uint64_t>(line.level);
    config.attrs[0].mask = 1;
  }
  return config;
}

// Claims the line with its configuration, or applies the configuration to
// the line already claimed.
void configure(int pin, Line *line) {
  if (line->fd >= 0) {
    gpio_v2_line_config config = config_of(*line);
    if (ioctl(line->fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0) {
      fail(pin, "configure", errno);
    }
    return;
  }
  gpio_v2_line_request request{};
  request.offsets[0] = static_cast<uint32_t>(pin);
  request.num_lines = 1;
  std::memcpy(request.consumer, CONSUMER, sizeof CONSUMER);
  request.config = config_of(*line);
  if (ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
    fail(pin, "claim", errno);
  }
  line->fd = request.fd;
}

uint64_t bias_of(int pud) {
  switch (pud) {
    case PUD_UP:
      return GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    case PUD_DOWN:
      return GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    default:
      return GPIO_V2_LINE_FLAG_BIAS_DISABLED;
  }
}

}  // namespace

Chip open_chip() {
  if (chip_fd >= 0) {
    return Chip::opened;
  }
  for (const std::string &path : matching("/dev/gpiochip*")) {
    std::string label;
    int error = 0;
    const int fd = open_if_pi_chip(path, &label, &error);
    if (fd >= 0) {
      chip_fd = fd;
      chip_path = path;
      chip_label = label;
      return Chip::opened;
    }
    if (is_pi_chip(label)) {
      std::fprintf(stderr, "%s: cannot open %s (%s): %s\n",
                   program_invocation_short_name, path.c_str(), label.c_str(),
                   std::strerror(error));
      return Chip::unusable;
    }
  }
  return Chip::none;
}

void set_mode(int pin, int mode) {
  Line *line = line_at(pin);
  if (line == nullptr) {
    fail(pin, "claim", EINVAL);
  }
  line->flags = (line->flags & ~DIRECTION_FLAGS) |
                (mode == MODE_OUTPUT ? GPIO_V2_LINE_FLAG_OUTPUT
                                     : GPIO_V2_LINE_FLAG_INPUT);
  configure(pin, line);
}

void set_pull(int pin, int pud) {
  Line *line = line_at(pin);
  if (line == nullptr) {
    fail(pin, "claim", EINVAL);
  }
  line->flags = (line->flags & ~BIAS_FLAGS) | bias_of(pud);
  // A line not claimed yet gets the bias with its mode.
  if (line->fd >= 0) {
    configure(pin, line);
  }
}

void write(int pin, int value) {
  Line *line = line_at(pin);
  if (line == nullptr) {
    return;
  }
  line->level = value != 0 ? 1 : 0;
  if (line->fd >= 0 && (line->flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
    gpio_v2_line_values values{};
    values.bits = static_cast<uint64_t>(line->level);
    values.mask = 1;
    ioctl(line->fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
  }
}

int read(int pin) {
  const Line *line = line_at(pin);
  gpio_v2_line_values values{};
  values.mask = 1;
  if (line == nullptr || line->fd < 0 ||
      ioctl(line->fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) {
    return 0;
  }
  return static_cast<int>(values.bits & 1U);
}

}  // namespace kelmor::standin::chip_pins
