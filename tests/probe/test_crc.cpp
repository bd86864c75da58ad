/*
 * Checks CRC16 in two ways: against fixed frames with known results, and against a separate
 * bitwise calculation over generated data. Both go through crc_of, which passes a byte vector to
 * the function under test. The fixed cases pin the byte order, and the comparison then extends
 * that to many lengths and to each single byte value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Crc.h"
#include "modbus_crc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS computed bit by bit, independent of the tables.
uint16_t bitwise_modbus_crc(const Bytes &data) {
  return kelmor::modbus_crc(data.data(), data.size());
}

uint16_t crc_of(const Bytes &data) {
  // The length is narrowed to 16 bits, so data must stay below 65536 bytes; the longest here is
  // 300.
  return CRC16(data.data(), static_cast<uint16_t>(data.size()));
}

struct CrcCase {
  std::string name;
  Bytes data;
  // High byte goes first on the wire: 0xA1D7 ends the address query as A1 D7.
  uint16_t expected;
};

void PrintTo(const CrcCase &c, std::ostream *os) { *os << c.name; }

class CrcKnownValues : public testing::TestWithParam<CrcCase> {};

TEST_P(CrcKnownValues, MatchesTheFrameOnTheWire) {
  EXPECT_EQ(crc_of(GetParam().data), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Crc, CrcKnownValues,
    testing::Values(
        CrcCase{"check_string",
                {'1', '2', '3', '4', '5', '6', '7', '8', '9'},
                0x374B},
        CrcCase{"no_bytes", {}, 0xFFFF},
        CrcCase{"address_query", {0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}, 0xA1D7},
        CrcCase{
            "temperature_read", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x840A},
        CrcCase{"address_write", {0x01, 0x06, 0x00, 0x0F, 0x00, 0x02}, 0x3808},
        CrcCase{"temperature_answer", {0x01, 0x03, 0x02, 0x02, 0xDF}, 0xF8BC}),
    [](const auto &info) { return info.param.name; });

// The high byte of the result is the low-order byte of the standard CRC, so
// the result is the standard CRC with its bytes swapped, for any input.
TEST(Crc, EqualsTheStandardCrcByteSwappedForEveryByteValueAndLength) {
  // A fixed seed repeats the same bytes each run, so a failing length can be reproduced.
  std::mt19937 random(7);
  for (std::size_t length = 1; length <= 300; length++) {
    Bytes data(length);
    for (auto &b : data) {
      b = static_cast<uint8_t>(random());
    }
    const uint16_t standard = bitwise_modbus_crc(data);
    // For "123456789" the standard CRC 0x4B37 becomes 0x374B.
    const auto swapped =
        static_cast<uint16_t>((standard & 0xFF) << 8 | standard >> 8);
    ASSERT_EQ(crc_of(data), swapped) << "length " << length;
  }
  // Random data does not guarantee that each value meets the initial CRC state; this loop does.
  for (int value = 0; value < 256; value++) {
    const Bytes single{static_cast<uint8_t>(value)};
    const uint16_t standard = bitwise_modbus_crc(single);
    ASSERT_EQ(crc_of(single),
              static_cast<uint16_t>((standard & 0xFF) << 8 | standard >> 8))
        << "byte " << value;
  }
}

}  // namespace
