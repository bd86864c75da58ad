// CRC-16/MODBUS, computed bit by bit so that it is independent of the
// table-driven CRC of the poller: the simulator's CRC, and the oracle that
// tests and fuzzers hold the poller's CRC16 against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelmor {

using Bytes = std::vector<uint8_t>;

uint16_t modbus_crc(const uint8_t *data, std::size_t count);

// Appends the CRC of frame, low-order byte first as it goes on the wire.
void append_crc(Bytes &frame);

// True when the last two bytes of frame are the CRC of the bytes before.
bool crc_matches(const Bytes &frame);

}  // namespace kelmor
