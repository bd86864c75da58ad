// Helpers for the fuzz targets: capture of what the code under test writes to
// a standard stream, a descriptor-leak check, and a hard stop on a broken
// property that libFuzzer records as a crash with its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelmor::fuzz {

// Sends one standard stream (STDOUT_FILENO or STDERR_FILENO) into memory while
// a capture is running. Sanitizer reports keep going to the real stderr.
class StreamCapture {
 public:
  explicit StreamCapture(int stream);
  StreamCapture(const StreamCapture &) = delete;
  StreamCapture &operator=(const StreamCapture &) = delete;

  void begin();
  // Ends the capture and returns everything written since begin().
  std::string end();

 private:
  int stream_;
  int saved_;
  int memory_;
};

// How many descriptors the process holds; it grows when a call leaks one.
size_t open_descriptors();

// Reports the broken property with the bytes it was seen on, then aborts.
[[noreturn]] void fail(const std::string &what);

// Shows bytes as printable text with \xNN escapes, for failure messages.
std::string escaped(const std::string &bytes);

// Stops the fuzz target at start-up when its set-up cannot be done.
void require(const std::string &error, const char *step);

// Reads a little-endian 32-bit value from the input, zero past its end.
int32_t take_int32(const uint8_t *&data, size_t &size);

}  // namespace kelmor::fuzz
