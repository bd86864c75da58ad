// Pins kept in memory, for machines without a Raspberry Pi GPIO chip: a pin
// reads back what was written.
#pragma once

namespace kelmor::standin::memory_pins {

void set_mode(int pin, int mode);
void set_pull(int pin, int pud);
// Async-signal-safe.
void write(int pin, int value);
int read(int pin);

}  // namespace kelmor::standin::memory_pins
