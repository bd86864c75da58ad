#include "chip_pins.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
// Fixed buffers and C calls, as in the rest of the program: it needs no C++
// run-time library.
char chip_path[PATH_MAX];
char chip_label[GPIO_MAX_NAME_SIZE];

Line *line_at(int pin) { return bcm_pin(lines, pin); }

bool is_pi_chip(const char *label) {
  for (const char *pi_label : PI_CHIP_LABELS) {
    if (std::strcmp(label, pi_label) == 0) {
      return true;
    }
  }
  return false;
}

// The first word of the file at path into word (size bytes), or "".
void read_word(const char *path, char *word, std::size_t size) {
  word[0] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  const ssize_t got = ::read(fd, word, size - 1);
  close(fd);
  word[got > 0 ? got : 0] = '\0';
  word[std::strcspn(word, " \t\n")] = '\0';
}

// The label of the chip at chip_node without opening it, which may be root's
// only: the sysfs GPIO class, where the kernel has it, shows it to everyone.
void sysfs_label(const char *chip_node, char *label, std::size_t size) {
  label[0] = '\0';
  const char *chip = std::strrchr(chip_node, '/');
  char pattern[PATH_MAX];
  std::snprintf(pattern, sizeof pattern,
                "/sys/bus/gpio/devices/%s/../gpio/gpiochip*/label",
                chip != nullptr ? chip + 1 : chip_node);
  glob_t found{};
  if (glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    read_word(found.gl_pathv[0], label, size);
  }
  globfree(&found);
}

// Opens the chip at path when it is a Pi chip; -1 otherwise. label (of
// GPIO_MAX_NAME_SIZE bytes) is the chip's label as far as it is known; when
// the open failed, *error says why.
int open_if_pi_chip(const char *path, char *label, int *error) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    sysfs_label(path, label, GPIO_MAX_NAME_SIZE);
    return -1;
  }
  gpiochip_info info{};
  if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0) {
    std::snprintf(label, GPIO_MAX_NAME_SIZE, "%.*s",
                  static_cast<int>(sizeof info.label), info.label);
    if (is_pi_chip(label)) {
      return fd;
    }
  }
  close(fd);
  label[0] = '\0';
  return -1;
}

[[noreturn]] void fail(int pin, const char *what, int reason) {
  std::fprintf(stderr, "%s: GPIO%d: cannot %s line %d of %s (%s): %s\n",
               program_invocation_short_name, pin, what, pin, chip_path,
               chip_label, std::strerror(reason));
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

// Takes the chip at path when it is a Pi chip that opens.
Chip try_chip(const char *path) {
  char label[GPIO_MAX_NAME_SIZE];
  int error = 0;
  const int fd = open_if_pi_chip(path, label, &error);
  if (fd >= 0) {
    chip_fd = fd;
    std::snprintf(chip_path, sizeof chip_path, "%s", path);
    std::snprintf(chip_label, sizeof chip_label, "%s", label);
    return Chip::opened;
  }
  if (is_pi_chip(label)) {
    std::fprintf(stderr, "%s: cannot open %s (%s): %s\n",
                 program_invocation_short_name, path, label,
                 std::strerror(error));
    return Chip::unusable;
  }
  return Chip::none;
}

}  // namespace

Chip open_chip() {
  if (chip_fd >= 0) {
    return Chip::opened;
  }
  glob_t found{};
  Chip chip = Chip::none;
  if (glob("/dev/gpiochip*", 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc && chip == Chip::none; ++i) {
      chip = try_chip(found.gl_pathv[i]);
    }
  }
  globfree(&found);
  return chip;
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
