/*
 * Both frame helpers use the same CRC loop, so what append_crc adds, crc_matches accepts.
 */
#include "modbus_crc.h"

namespace kelmor {

uint16_t modbus_crc(const uint8_t *data, std::size_t count) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool carry = (crc & 1U) != 0;
      crc >>= 1U;
      if (carry) {
        // 0xA001 is the polynomial 0x8005 with its bits reversed, matching the right shift.
        crc ^= 0xA001U;
      }
    }
  }
  return crc;
}

void append_crc(Bytes &frame) {
  const uint16_t crc = modbus_crc(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFFU));
  frame.push_back(static_cast<uint8_t>(crc >> 8U));
}

bool crc_matches(const Bytes &frame) {
  // Keeps the subtraction below from wrapping; an empty body passes only with FF FF.
  if (frame.size() < 2) {
    return false;
  }
  const std::size_t body = frame.size() - 2;
  const uint16_t crc = modbus_crc(frame.data(), body);
  return frame[body] == (crc & 0xFFU) && frame[body + 1] == (crc >> 8U);
}

}  // namespace kelmor
