// Modbus CRC-16, table driven.
#ifndef KELMOR_CRC_H
#define KELMOR_CRC_H

#include <cstdint>

extern const uint8_t auchCRCHi[256];
extern const uint8_t auchCRCLo[256];

// The result's high byte is the CRC byte that goes first on the wire.
uint16_t CRC16(const uint8_t *puchMsg, uint16_t usDataLen);

#endif
