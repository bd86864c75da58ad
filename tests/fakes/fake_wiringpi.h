// A recording fake of the GPIO/serial library, for tests of the device layer
// on its own: every call is logged in order, and results are scripted.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace kelmor::fake {

// The setup behaves as wiringPi 3.14's: wiringPiSetup sets up once (a second
// call returns 0 at once); a failed setup returns -1 when WIRINGPI_CODES is
// set and otherwise ends the process with status 1 after a line on stderr;
// wiringPiSetupGpio runs wiringPiSetup, drops its result and returns 0;
// wiringPiVersion tells 3.14.
struct Library {
  bool setup_fails = false;
  bool set_up = false;
  // Results of successive serialOpen calls; 3 once the list is used up. A
  // negative result also sets errno to open_errno.
  std::deque<int> open_results;
  int open_errno = 0;
  // Results of successive serialGetchar calls; -1 (time-out) once used up.
  // serialDataAvail counts those before the first negative one.
  // A negative result also sets errno to getchar_errno unless that is 0, as
  // the library's read leaves it after a time-out.
  std::deque<int> getchar_results;
  int getchar_errno = 0;
  // "wiringPiSetup", "pinMode 27 1", "serialOpen /dev/ttySC1 9600", ...
  std::vector<std::string> calls;
  // WIRINGPI_CODES as the setup found it; null when it was unset.
  const char *setup_codes = nullptr;
};

Library &library();
void reset_library();
// Prints the calls so far on standard output, one a line, and forgets them;
// a forked child shows its calls so.
void print_calls();

}  // namespace kelmor::fake
