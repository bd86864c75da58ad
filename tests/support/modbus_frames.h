// Modbus RTU frames as the poller builds them, for tests that script or check
// bus traffic.
#pragma once

#include <cstdint>
#include <vector>

namespace kelmor::test {

using Bytes = std::vector<uint8_t>;

// Appends the poller's CRC16, the byte it calls high first.
Bytes with_crc(Bytes frame);

// The probe's raw temperature register in degrees, tenths above -50, as the
// poller keeps it (a float).
float probe_degrees(uint16_t raw);

}  // namespace kelmor::test
