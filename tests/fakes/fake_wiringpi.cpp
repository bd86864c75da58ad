/*
 * Replaces the wiringPi functions with ones that touch no hardware and log each call as a line of
 * text in one shared Library. Tests script the results of opening and reading the port there
 * beforehand and reset the Library between cases, since the set-up flag and unused results would
 * otherwise carry over.
 */
#include "fake_wiringpi.h"

#include <wiringPi.h>
#include <wiringSerial.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kelmor::fake {
namespace {

// Joins the name and its numbers with blanks, as in "pinMode 27 1". Arguments pass through
// std::to_string, so they must be numeric; serialOpen builds its own line for the device path.
template <typename... Args>
void record(const std::string &name, Args... args) {
  std::string line = name;
  ((line += " " + std::to_string(args)), ...);
  library().calls.push_back(line);
}

// Uses up one scripted result a call, in order, then falls back to otherwise.
int take(std::deque<int> &results, int otherwise) {
  if (results.empty()) {
    return otherwise;
  }
  const int r = results.front();
  results.pop_front();
  return r;
}

}  // namespace

Library &library() {
  static Library instance;
  return instance;
}

void reset_library() { library() = Library{}; }

void print_calls() {
  for (const auto &call : library().calls) {
    std::printf("%s\n", call.c_str());
  }
  library().calls.clear();
}

}  // namespace kelmor::fake

using kelmor::fake::library;
using kelmor::fake::record;

extern "C" {

int wiringPiSetup(void) {
  record("wiringPiSetup");
  if (library().set_up) {
    return 0;
  }
  // Set before the failure is decided, so a call after a failed setup returns 0 too.
  library().set_up = true;
  library().setup_codes = std::getenv("WIRINGPI_CODES");
  if (!library().setup_fails) {
    return 0;
  }
  if (library().setup_codes != nullptr) {
    return -1;
  }
  std::fputs("wiringPiSetup: Unable to open /dev/mem or /dev/gpiomem\n",
             stderr);
  // Ends the whole process, so a test of this path needs a child process.
  std::exit(EXIT_FAILURE);
}
int wiringPiSetupGpio(void) {
  // Leaves two entries in the log, this one and then "wiringPiSetup".
  record("wiringPiSetupGpio");
  (void)wiringPiSetup();
  return 0;
}
void wiringPiVersion(int *major, int *minor) {
  *major = 3;
  *minor = 14;
}
void pinMode(int pin, int mode) { record("pinMode", pin, mode); }
void pullUpDnControl(int pin, int pud) { record("pullUpDnControl", pin, pud); }
void digitalWrite(int pin, int value) { record("digitalWrite", pin, value); }
// The low byte of 0x101 is 1, a high level, but a caller that compares the whole int with 1 gets a
// mismatch.
int digitalRead(int pin) {
  record("digitalRead", pin);
  return 0x101;  // only the low 8 bits count
}
void delay(unsigned int howLong) { record("delay", howLong); }
void delayMicroseconds(unsigned int howLong) {
  record("delayMicroseconds", howLong);
}

int serialOpen(const char *device, const int baud) {
  library().calls.push_back("serialOpen " + std::string(device) + " " +
                            std::to_string(baud));
  const int fd = kelmor::fake::take(library().open_results, 3);
  if (fd < 0) {
    errno = library().open_errno;
  }
  return fd;
}
void serialClose(const int fd) { record("serialClose", fd); }
void serialFlush(const int fd) { record("serialFlush", fd); }
void serialPutchar(const int fd, const unsigned char c) {
  record("serialPutchar", fd, static_cast<int>(c));
}
int serialGetchar(const int fd) {
  record("serialGetchar", fd);
  const int b = kelmor::fake::take(library().getchar_results, -1);
  if (b < 0 && library().getchar_errno != 0) {
    errno = library().getchar_errno;
  }
  return b;
}

// What the port holds: the scripted bytes before the first time-out.
int serialDataAvail(const int fd) {
  record("serialDataAvail", fd);
  // Counts without using anything up: {1, 3, -1, 4} gives 2, and an empty list or a leading -1
  // gives 0.
  const auto &results = library().getchar_results;
  return static_cast<int>(std::find_if(results.begin(), results.end(),
                                       [](int result) { return result < 0; }) -
                          results.begin());
}

}  // extern "C"
