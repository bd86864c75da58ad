/*
 * Keeps one record per BCM pin; pins outside 0 to 63 are ignored on writes and read as 0.
 */
#include "memory_pins.h"

#include "bcm_pins.h"
#include "pin_report.h"

namespace kelmor::standin::memory_pins {

namespace {

struct Pin {
  int mode = 0;
  int pud = 0;
  int level = 0;
};

BcmPins<Pin> pins;

Pin *pin_at(int pin) { return bcm_pin(pins, pin); }

}  // namespace

void set_mode(int pin, int mode) {
  if (Pin *p = pin_at(pin)) {
    p->mode = mode;
  }
}

void set_pull(int pin, int pud) {
  if (Pin *p = pin_at(pin)) {
    p->pud = pud;
  }
}

void write(int pin, int value) {
  if (Pin *p = pin_at(pin)) {
    p->level = value != 0 ? 1 : 0;
    // Reported on each write, even when the level is unchanged or the pin's mode is not output.
    pin_report::report_pin_level(pin, p->level);
  }
}

int read(int pin) {
  const Pin *p = pin_at(pin);
  return p != nullptr ? p->level : 0;
}

}  // namespace kelmor::standin::memory_pins
