/*
 * Points a standard stream at an in-memory file and back, so a fuzz target can check what a call
 * printed. begin() and end() work as a pair on descriptors kept since construction, so one object
 * serves many inputs. The free functions decode input, count descriptors and end the process on
 * failure.
 */
#include "fuzz_support.h"

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <stdexcept>

namespace kelmor::fuzz {

StreamCapture::StreamCapture(int stream)
    : stream_(stream),
      saved_(dup(stream)),
      memory_(memfd_create("kelmor-fuzz-capture", MFD_CLOEXEC)) {
  if (saved_ < 0 || memory_ < 0) {
    throw std::runtime_error("cannot set up the stream capture");
  }
  if (stream == STDERR_FILENO) {
    // A sanitizer report during the capture must still reach the terminal.
    __sanitizer_set_report_fd(
        reinterpret_cast<void *>(static_cast<intptr_t>(saved_)));
  }
}

void StreamCapture::begin() {
  // Text still buffered from before the capture goes to the real stream, not into memory.
  std::fflush(nullptr);
  if (ftruncate(memory_, 0) != 0 || lseek(memory_, 0, SEEK_SET) != 0 ||
      dup2(memory_, stream_) < 0) {
    fail("stream capture: cannot start");
  }
}

std::string StreamCapture::end() {
  // Must precede the restore, or buffered output would miss the capture.
  std::fflush(nullptr);
  dup2(saved_, stream_);
  std::string text;
  char block[512];
  ssize_t got = 0;
  // The redirected stream shares this file offset, so its writes left it at the end.
  lseek(memory_, 0, SEEK_SET);
  while ((got = read(memory_, block, sizeof block)) > 0) {
    text.append(block, static_cast<size_t>(got));
  }
  return text;
}

size_t open_descriptors() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  // The iterator holds one descriptor of its own while it counts.
  return static_cast<size_t>(std::distance(begin(entries), end(entries))) - 1;
}

void fail(const std::string &what) {
  std::fprintf(stderr, "\n*** property broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string escaped(const std::string &bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // A backslash is escaped too, as \x5C, so it can't be mistaken for an escape.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      text += c;
    } else {
      char cell[5];
      std::snprintf(cell, sizeof cell, "\\x%02X", b);
      text += cell;
    }
  }
  return text;
}

void require(const std::string &error, const char *step) {
  if (!error.empty()) {
    std::fprintf(stderr, "fuzz set-up failed (%s): %s\n", step, error.c_str());
    std::exit(1);
  }
}

int32_t take_int32(const uint8_t *&data, size_t &size) {
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) {
    // Missing bytes count as zero: input 01 02 gives 0x0201, or 513.
    uint32_t byte = 0;
    if (size > 0) {
      byte = *data++;
      size--;
    }
    value |= byte << (8 * i);
  }
  return static_cast<int32_t>(value);
}

}  // namespace kelmor::fuzz
