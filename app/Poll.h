// One polling cycle of the probe and the address walk between cycles.
#ifndef KELMOR_POLL_H
#define KELMOR_POLL_H

#include <cstdint>

// The address a probe moves to after addr: up by one, back to 1 above 252.
uint8_t POLL_next_addr(uint8_t addr);
// Reads and prints the address and temperature, moves the probe on, waits;
// without a temperature, it ends after the address line.
void POLL_cycle(void);

#endif
