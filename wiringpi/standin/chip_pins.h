// Pins of the Raspberry Pi's GPIO chip through the kernel's GPIO character
// device (uAPI v2 of <linux/gpio.h>, Linux 5.10 and later). Line offsets are
// BCM numbers; every claimed line carries the consumer name "kelmor-poll".
#pragma once

namespace kelmor::standin::chip_pins {

enum class Chip {
  opened,    // a Pi chip is open: pins are its lines
  unusable,  // a Pi chip exists but cannot be opened (told on stderr)
  none,      // no Pi chip on this machine
};

// Looks for the chip by label among /dev/gpiochip*.
Chip open_chip();

// Claims the line on first use. A line that cannot be claimed or configured
// ends the process with status 1 after one line on stderr.
void set_mode(int pin, int mode);
void set_pull(int pin, int pud);
// Async-signal-safe.
void write(int pin, int value);
int read(int pin);

}  // namespace kelmor::standin::chip_pins
