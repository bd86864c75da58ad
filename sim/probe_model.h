// The registers of one KELMOR probe and its Modbus RTU request handling,
// without any I/O: a frame goes in, the decision and the answer come out.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "modbus_crc.h"

namespace kelmor::sim {

constexpr uint16_t kTempRegister = 0x0000;
constexpr uint16_t kAddressRegister = 0x000F;
constexpr uint8_t kQueryAddress = 0xFF;

constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalDataAddress = 2;
constexpr uint8_t kIllegalDataValue = 3;
constexpr uint8_t kDeviceFailure = 4;

// A slow random walk of the raw temperature: one step of +1 or -1 per read,
// kept within a band around the start value.
class TemperatureDrift {
 public:
  static constexpr int kBand = 20;  // raw steps, i.e. 2.0 degrees
  TemperatureDrift(uint16_t start, uint32_t seed);
  // The value for this read; the walk then takes its step.
  uint16_t next();

 private:
  int low_;
  int high_;
  int value_;
  std::mt19937 random_;
};

struct Served {
  enum class Kind { drop, ignore, answer };
  Kind kind = Kind::drop;
  std::string request_text;  // what the request was, for the rx log line
  Bytes answer;              // complete answer frame, CRC included
  std::string answer_text;   // what the answer says, for the tx log line
  std::optional<uint8_t> new_address;  // taken once the answer is sent
};

class ProbeModel {
 public:
  ProbeModel(uint8_t address, uint16_t temp_raw,
             std::optional<TemperatureDrift> drift);

  Served serve(const Bytes &frame);
  void set_address(uint8_t address) { address_ = address; }
  uint8_t address() const { return address_; }

  static Bytes exception_answer(uint8_t unit, uint8_t function, uint8_t code);
  // Whether a request reads the temperature register.
  static bool reads_temperature(const Bytes &frame);

 private:
  void read_registers(const Bytes &frame, Served &served);
  void write_register(const Bytes &frame, Served &served);

  uint8_t address_;
  uint16_t temp_raw_;
  std::optional<TemperatureDrift> drift_;
};

}  // namespace kelmor::sim
