// kelmor-bench-modbus-master: a plain libmodbus RTU master that reads one
// holding register in a tight loop, the peer whose turnaround the benchmark
// sets beside kelmor-poll's.
//
//   kelmor-bench-modbus-master DEVICE UNIT REGISTER COUNT
//
// Exits 0 after COUNT successful reads, 1 on the first failed one.
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct ContextCloser {
  void operator()(modbus_t *context) const {
    modbus_close(context);
    modbus_free(context);
  }
};
using Context = std::unique_ptr<modbus_t, ContextCloser>;

struct Arguments {
  std::string device;
  int unit = 1;
  int reg = 0;
  long count = 0;
};

bool parse(int argc, char **argv, Arguments &arguments) {
  if (argc != 5) {
    return false;
  }
  char *end = nullptr;
  arguments.device = argv[1];
  arguments.unit = static_cast<int>(std::strtol(argv[2], &end, 0));
  const bool unit_ok = *end == '\0';
  arguments.reg = static_cast<int>(std::strtol(argv[3], &end, 0));
  const bool reg_ok = *end == '\0';
  arguments.count = std::strtol(argv[4], &end, 0);
  return unit_ok && reg_ok && *end == '\0' && arguments.count > 0;
}

int fail(const char *what) {
  std::fprintf(stderr, "kelmor-bench-modbus-master: %s: %s\n", what,
               modbus_strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::fputs("usage: kelmor-bench-modbus-master DEVICE UNIT REGISTER COUNT\n",
               stderr);
    return 2;
  }
  const Context context(
      modbus_new_rtu(arguments.device.c_str(), 9600, 'N', 8, 1));
  if (!context) {
    return fail("modbus_new_rtu");
  }
  if (modbus_set_slave(context.get(), arguments.unit) != 0) {
    return fail("modbus_set_slave");
  }
  if (modbus_connect(context.get()) != 0) {
    return fail("modbus_connect");
  }
  for (long i = 0; i < arguments.count; i++) {
    uint16_t value = 0;
    if (modbus_read_registers(context.get(), arguments.reg, 1, &value) != 1) {
      return fail("modbus_read_registers");
    }
  }
  return 0;
}
