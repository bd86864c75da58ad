// Stand-in for the GPIO part of the Raspberry Pi GPIO library. On a Pi the
// pins are the lines of its GPIO chip; on a machine without one (a PC, the
// board sandbox) they live in memory, and a pin reads back what was written.
#include <wiringPi.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "chip_pins.h"
#include "memory_pins.h"

namespace {

namespace chip_pins = kelmor::standin::chip_pins;
namespace memory_pins = kelmor::standin::memory_pins;

bool on_chip = false;

// Sleeps the whole time, also when a signal handler returns in between.
void sleep_us(unsigned long long us) {
  timespec left{static_cast<time_t>(us / 1000000ULL),
                static_cast<long>(us % 1000000ULL) * 1000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" {

int wiringPiSetup(void) {
  static bool told_simulated = false;
  switch (chip_pins::open_chip()) {
    case chip_pins::Chip::opened:
      on_chip = true;
      return 0;
    case chip_pins::Chip::unusable:
      return -1;
    case chip_pins::Chip::none:
      break;
  }
  if (!told_simulated) {
    std::fprintf(stderr,
                 "%s: no Raspberry Pi GPIO chip here: the direction pins are "
                 "simulated\n",
                 program_invocation_short_name);
    told_simulated = true;
  }
  return 0;
}

// Called again, the setup finds the chip it opened and says nothing more.
int wiringPiSetupGpio(void) { return wiringPiSetup(); }

void pinMode(int pin, int mode) {
  if (on_chip) {
    chip_pins::set_mode(pin, mode);
  } else {
    memory_pins::set_mode(pin, mode);
  }
}

void pullUpDnControl(int pin, int pud) {
  if (on_chip) {
    chip_pins::set_pull(pin, pud);
  } else {
    memory_pins::set_pull(pin, pud);
  }
}

void digitalWrite(int pin, int value) {
  if (on_chip) {
    chip_pins::write(pin, value);
  } else {
    memory_pins::write(pin, value);
  }
}

int digitalRead(int pin) {
  return on_chip ? chip_pins::read(pin) : memory_pins::read(pin);
}

void delay(unsigned int howLong) { sleep_us(howLong * 1000ULL); }

void delayMicroseconds(unsigned int howLong) { sleep_us(howLong); }

}  // extern "C"
