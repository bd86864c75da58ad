// The three Modbus RTU transactions with the KELMOR temperature probe. Each
// one repeats its exchange until a CRC-valid answer to its request arrives.
#ifndef KELMOR_KELMOR_H
#define KELMOR_KELMOR_H

#include <cstdint>

// Unit address that every probe answers, whatever its own address.
constexpr uint8_t KELMOR_ANY_ADDR = 0xFF;

uint8_t KELMOR_get_addr(void);
float KELMOR_get_temp(uint8_t addr);
uint8_t KELMOR_set_addr(uint8_t addr, uint8_t new_addr);

#endif
