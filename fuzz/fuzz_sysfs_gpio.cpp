// The sysfs pin module over arbitrary input, in a private mount namespace
// whose /sys/class/gpio is a tmpfs of the target's. The first four input
// bytes are a pin number for SYSFS_GPIO_Export, the rest the contents of pin
// 17's value file. Checked: a read gives the decimal number at the start of
// the (at most three) bytes read, and -1 for an empty file; an export writes
// exactly the pin's decimal digits for pins of at most three characters and
// refuses every other pin with -1, writing nothing; no descriptor is left
// open. ASan watches the conversion and the number buffers.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "private_mounts.h"
#include "sysfs_gpio.h"

namespace {

using kelmor::fuzz::fail;

constexpr int PIN = 17;
constexpr size_t VALUE_READ = 3;
// Export formats the pin into four bytes, terminator included.
constexpr size_t PIN_CHARS = 3;
const std::string GPIO = "/sys/class/gpio";
const std::string EXPORT = GPIO + "/export";
const std::string VALUE = GPIO + "/gpio17/value";

void put(const std::string &path, const std::string &content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  if (!file.flush()) {
    fail("cannot write " + path);
  }
}

std::string get(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The decimal number at the start of text: blanks, a sign, then digits.
int leading_number(const std::string &text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    i++;
  }
  int sign = 1;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    sign = text[i] == '-' ? -1 : 1;
    i++;
  }
  int value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
       i++) {
    value = value * 10 + (text[i] - '0');
  }
  return sign * value;
}

void check_read(const std::string &content) {
  put(VALUE, content);
  const int level = SYSFS_GPIO_Read(PIN);
  const int expected =
      content.empty() ? -1 : leading_number(content.substr(0, VALUE_READ));
  if (level != expected) {
    fail("SYSFS_GPIO_Read gave " + std::to_string(level) + " instead of " +
         std::to_string(expected) + " for \"" + kelmor::fuzz::escaped(content) +
         "\"");
  }
}

void check_export(int pin) {
  put(EXPORT, "");
  const int result = SYSFS_GPIO_Export(pin);
  const std::string digits = std::to_string(pin);
  const bool fits = digits.size() <= PIN_CHARS;
  const std::string written = get(EXPORT);
  if (result != (fits ? 0 : -1) || written != (fits ? digits : "")) {
    fail("SYSFS_GPIO_Export(" + digits + ") gave " + std::to_string(result) +
         " and wrote \"" + kelmor::fuzz::escaped(written) + "\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  kelmor::fuzz::require(kelmor::test::enter_private_mounts(),
                        "mount namespace");
  kelmor::fuzz::require(kelmor::test::mount_tmpfs("/sys/class"), "tmpfs");
  const bool made = mkdir(GPIO.c_str(), 0755) == 0 &&
                    mkdir((GPIO + "/gpio17").c_str(), 0755) == 0;
  kelmor::fuzz::require(made ? "" : "mkdir failed", "gpio folders");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int pin = kelmor::fuzz::take_int32(data, size);
  const size_t held_before = kelmor::fuzz::open_descriptors();
  check_export(pin);
  check_read(std::string(reinterpret_cast<const char *>(data), size));
  if (kelmor::fuzz::open_descriptors() != held_before) {
    fail("a sysfs file was left open");
  }
  return 0;
}
