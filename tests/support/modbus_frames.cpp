/*
 * Completes test frames with their checksum and turns raw register values into degrees.
 */
#include "modbus_frames.h"

#include "Crc.h"

namespace kelmor::test {

Bytes with_crc(Bytes frame) {
  const uint16_t crc = CRC16(frame.data(), static_cast<uint16_t>(frame.size()));
  frame.push_back(static_cast<uint8_t>(crc >> 8U));
  frame.push_back(static_cast<uint8_t>(crc & 0xFFU));
  return frame;
}

float probe_degrees(uint16_t raw) {
  // 735 gives 73.5 - 50 = 23.5.
  return static_cast<float>(static_cast<double>(raw) / 10.0 - 50.0);
}

}  // namespace kelmor::test
