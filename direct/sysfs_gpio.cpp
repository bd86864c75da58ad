#include "sysfs_gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Export and unexport format the pin into this many bytes, terminator
// included.
constexpr int SYSFS_PIN_SIZE = 4;
constexpr int SYSFS_PATH_SIZE = 60;
// A value file holds the level and a newline.
constexpr int SYSFS_VALUE_SIZE = 3;

enum class SYSFS_Put { NOT_OPENED, WRITE_FAILED, WRITTEN };

// Writes len bytes of text to the file and closes it again.
SYSFS_Put SYSFS_GPIO_Put(const char *path, const char *text, size_t len) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return SYSFS_Put::NOT_OPENED;
  }
  const bool written = write(fd, text, len) >= 0;
  close(fd);
  return written ? SYSFS_Put::WRITTEN : SYSFS_Put::WRITE_FAILED;
}

// The kernel's refusal of a number shows only as a failed write, which
// export and unexport do not report.
int SYSFS_GPIO_Put_Pin(const char *path, int Pin) {
  char number[SYSFS_PIN_SIZE];
  const int len = snprintf(number, sizeof number, "%d", Pin);
  if (len < 0 || len >= SYSFS_PIN_SIZE) {
    return -1;  // a truncated number would name another pin
  }
  return SYSFS_GPIO_Put(path, number, static_cast<size_t>(len)) ==
                 SYSFS_Put::NOT_OPENED
             ? -1
             : 0;
}

// The path of one of an exported pin's files.
void SYSFS_GPIO_Pin_Path(char (&path)[SYSFS_PATH_SIZE], int Pin,
                         const char *file) {
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", Pin, file);
}

int SYSFS_GPIO_Put_Pin_File(int Pin, const char *file, const char *text) {
  char path[SYSFS_PATH_SIZE];
  SYSFS_GPIO_Pin_Path(path, Pin, file);
  return SYSFS_GPIO_Put(path, text, strlen(text)) == SYSFS_Put::WRITTEN ? 0
                                                                        : -1;
}

}  // namespace

int SYSFS_GPIO_Export(int Pin) {
  return SYSFS_GPIO_Put_Pin("/sys/class/gpio/export", Pin);
}

int SYSFS_GPIO_Unexport(int Pin) {
  return SYSFS_GPIO_Put_Pin("/sys/class/gpio/unexport", Pin);
}

int SYSFS_GPIO_Direction(int Pin, int Dir) {
  return SYSFS_GPIO_Put_Pin_File(Pin, "direction", Dir == 0 ? "in" : "out");
}

int SYSFS_GPIO_Write(int Pin, int value) {
  return SYSFS_GPIO_Put_Pin_File(Pin, "value", value == 0 ? "0" : "1");
}

int SYSFS_GPIO_Read(int Pin) {
  char path[SYSFS_PATH_SIZE];
  SYSFS_GPIO_Pin_Path(path, Pin, "value");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  char level[SYSFS_VALUE_SIZE + 1];
  const ssize_t got = read(fd, level, SYSFS_VALUE_SIZE);
  close(fd);
  if (got <= 0) {
    return -1;  // an empty file holds no level
  }
  level[got] = '\0';
  return atoi(level);
}
