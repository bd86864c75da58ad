// The three Modbus RTU transactions with the KELMOR temperature probe. Each
// one repeats its exchange until a CRC-valid answer to its request arrives;
// only the temperature read gives up, after a minute without one.
#ifndef KELMOR_KELMOR_H
#define KELMOR_KELMOR_H

#include <cstdint>
#include <limits>

// Unit address that every probe answers, whatever its own address.
constexpr uint8_t KELMOR_ANY_ADDR = 0xFF;
// What KELMOR_get_temp returns when it gave up (std::isnan tells it): no
// raw value converts to it.
constexpr float KELMOR_NO_READING = std::numeric_limits<float>::quiet_NaN();

uint8_t KELMOR_get_addr(void);
// Degrees, or KELMOR_NO_READING after a minute without a valid answer.
float KELMOR_get_temp(uint8_t addr);
uint8_t KELMOR_set_addr(uint8_t addr, uint8_t new_addr);

#endif
