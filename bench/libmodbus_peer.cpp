// kelmor-bench-peer: the benchmark's peer, a libmodbus RTU master that does
// kelmor-poll's job on the same bus, so that their costs can be set side by
// side:
//
//   kelmor-bench-peer DEVICE
//
// Each cycle reads the address register, reads the temperature and writes
// the next address, printing a line for each like kelmor-poll, then waits
// 2 s. Before each request the line has been silent for 4 ms since the last
// answer. libmodbus switches the direction pin (BCM 27, low = transmit)
// through the GPIO library in a custom RTS function: high before the write,
// one character of RTS delay, the write, then the request's wire time and one
// character more before the release. Runs until a signal ends it; status 1
// on the first failed exchange.
#include <modbus/modbus.h>
#include <wiringPi.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

constexpr int kDirectionPin = 27;
constexpr int kOutput = 1;
constexpr int kTransmit = 0;
constexpr int kReceive = 1;
constexpr int kTemperatureRegister = 0x0000;
constexpr int kAddressRegister = 0x000F;
constexpr int kLastAddress = 247;  // libmodbus's highest RTU unit
constexpr long kFrameGapNs = 4000000;
constexpr long kNsPerS = 1000000000;
constexpr unsigned kCyclePauseMs = 2000;

struct ContextCloser {
  void operator()(modbus_t *context) const {
    modbus_close(context);
    modbus_free(context);
  }
};
using Context = std::unique_ptr<modbus_t, ContextCloser>;

// libmodbus calls it with on = 1 before a request and 0 after it.
void set_direction(modbus_t * /*context*/, int on) {
  digitalWrite(kDirectionPin, on != 0 ? kTransmit : kReceive);
}

timespec last_answer{};

// Sleeps until the line has been silent for a frame gap since the answer.
void wait_frame_gap() {
  timespec until = last_answer;
  until.tv_nsec += kFrameGapNs;
  if (until.tv_nsec >= kNsPerS) {
    until.tv_sec += 1;
    until.tv_nsec -= kNsPerS;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
         EINTR) {
  }
}

// One exchange after the frame gap; call returns what libmodbus returned.
template <typename Call>
bool exchange(Call call) {
  wait_frame_gap();
  const bool ok = call() == 1;
  clock_gettime(CLOCK_MONOTONIC, &last_answer);
  return ok;
}

int fail(const char *what) {
  std::fprintf(stderr, "kelmor-bench-peer: %s: %s\n", what,
               modbus_strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: kelmor-bench-peer DEVICE\n", stderr);
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (wiringPiSetupGpio() < 0) {
    return fail("wiringPiSetupGpio");
  }
  pinMode(kDirectionPin, kOutput);
  const Context context(modbus_new_rtu(argv[1], 9600, 'N', 8, 1));
  if (!context || modbus_connect(context.get()) != 0 ||
      modbus_rtu_set_custom_rts(context.get(), set_direction) != 0 ||
      modbus_rtu_set_rts(context.get(), MODBUS_RTU_RTS_UP) != 0) {
    return fail(argv[1]);
  }
  clock_gettime(CLOCK_MONOTONIC, &last_answer);
  for (int unit = 1;;) {
    modbus_t *bus = context.get();
    const int next = unit < kLastAddress ? unit + 1 : 1;
    uint16_t address = 0;
    uint16_t raw = 0;
    if (modbus_set_slave(bus, unit) != 0 || !exchange([&] {
          return modbus_read_registers(bus, kAddressRegister, 1, &address);
        })) {
      return fail("address read");
    }
    std::printf("addr= %d \r\n", address);
    if (!exchange([&] {
          return modbus_read_registers(bus, kTemperatureRegister, 1, &raw);
        })) {
      return fail("temperature read");
    }
    std::printf("temperature= %.1f \r\n", raw / 10.0 - 50.0);
    if (!exchange([&] {
          return modbus_write_register(bus, kAddressRegister,
                                       static_cast<uint16_t>(next));
        })) {
      return fail("address write");
    }
    std::printf("set addr to %d\r\n", next);
    unit = next;
    delay(kCyclePauseMs);
  }
}
