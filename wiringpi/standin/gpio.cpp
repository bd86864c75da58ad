// Stand-in for the GPIO part of the Raspberry Pi GPIO library on machines
// without GPIO: pins live in memory, so a pin reads back what was written.
#include <wiringPi.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace {

struct Pin {
  int mode = 0;
  int pud = 0;
  int level = 0;
};

// BCM numbering covers GPIO 0 to 63 on every Pi model.
std::array<Pin, 64> pins;

Pin *pin_at(int pin) {
  if (pin < 0 || pin >= static_cast<int>(pins.size())) {
    return nullptr;
  }
  return &pins[static_cast<std::size_t>(pin)];
}

}  // namespace

extern "C" {

int wiringPiSetupGpio(void) { return 0; }

void pinMode(int pin, int mode) {
  if (Pin *p = pin_at(pin)) {
    p->mode = mode;
  }
}

void pullUpDnControl(int pin, int pud) {
  if (Pin *p = pin_at(pin)) {
    p->pud = pud;
  }
}

void digitalWrite(int pin, int value) {
  if (Pin *p = pin_at(pin)) {
    p->level = value != 0 ? 1 : 0;
  }
}

int digitalRead(int pin) {
  const Pin *p = pin_at(pin);
  return p != nullptr ? p->level : 0;
}

void delay(unsigned int howLong) {
  timespec left{static_cast<time_t>(howLong / 1000U),
                static_cast<long>(howLong % 1000U) * 1000000L};
  // Sleep the whole time even when a signal handler returns in between.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // extern "C"
