// kelmor-sim serves libmodbus, an independent Modbus RTU master.
#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <memory>

#include "sim_process.h"

namespace kelmor::test {
namespace {

using Context = std::unique_ptr<modbus_t, void (*)(modbus_t *)>;

// The context owns the connection: its deleter closes and frees it, also when the throw below
// leaves this function.
Context connect(const std::string &path, int unit) {
  Context ctx(modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1), [](modbus_t *c) {
    modbus_close(c);
    modbus_free(c);
  });
  if (!ctx || modbus_set_slave(ctx.get(), unit) != 0 ||
      modbus_connect(ctx.get()) != 0) {
    throw std::runtime_error(std::string("libmodbus: ") +
                             modbus_strerror(errno));
  }
  // Two seconds and no microseconds.
  modbus_set_response_timeout(ctx.get(), 2, 0);
  return ctx;
}

TEST(SimWithLibmodbus, ReadsWritesAndGetsExceptions) {
  SimProcess sim({"--temp-raw", "612"});
  sim.close_port();  // libmodbus opens the port itself
  Context ctx = connect(sim.pty_path(), 1);
  uint16_t value = 0;
  ASSERT_EQ(modbus_read_registers(ctx.get(), 0x0000, 1, &value), 1)
      << modbus_strerror(errno);
  EXPECT_EQ(value, 612);
  ASSERT_EQ(modbus_read_registers(ctx.get(), 0x000F, 1, &value), 1)
      << modbus_strerror(errno);
  EXPECT_EQ(value, 1);

  // Register 0x000F holds the unit's own address. The reply to this write still comes from unit 1;
  // after it the master has to address unit 9, or its next read would get no answer.
  ASSERT_EQ(modbus_write_register(ctx.get(), 0x000F, 9), 1)
      << modbus_strerror(errno);
  modbus_set_slave(ctx.get(), 9);
  ASSERT_EQ(modbus_read_registers(ctx.get(), 0x000F, 1, &value), 1)
      << modbus_strerror(errno);
  EXPECT_EQ(value, 9);

  // Three refusals, each with its own Modbus exception: a register that is not served gives code
  // 2, address 0 as a value gives code 3, and reading coils, a function the simulator does not
  // offer, gives code 1.
  EXPECT_EQ(modbus_read_registers(ctx.get(), 0x0001, 1, &value), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_write_register(ctx.get(), 0x000F, 0), -1);
  EXPECT_EQ(errno, EMBXILVAL);
  uint8_t bits[1];
  EXPECT_EQ(modbus_read_bits(ctx.get(), 0, 1, bits), -1);
  EXPECT_EQ(errno, EMBXILFUN);
}

}  // namespace
}  // namespace kelmor::test
