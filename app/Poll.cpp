#include "Poll.h"

#include <cmath>
#include <cstdio>

#include "DEV_Config.h"
#include "KELMOR.h"
#include "Service.h"

namespace {
constexpr uint8_t LAST_WALKED_ADDR = 252;
constexpr uint32_t CYCLE_PAUSE_MS = 2000;
}  // namespace

uint8_t POLL_next_addr(uint8_t addr) {
  // 252 gives 253, and 253 to 255 give 1, so the sum cannot wrap to 0.
  return addr > LAST_WALKED_ADDR ? 1 : static_cast<uint8_t>(addr + 1);
}

void POLL_cycle(void) {
  const uint8_t addr = KELMOR_get_addr();
  printf("addr= %d \r\n", addr);
  const float temperature = KELMOR_get_temp(addr);
  // A wrong address (a late answer taken for the probe's) must not hold the
  // loop for ever: the bus is asked again.
  if (std::isnan(temperature)) {
    fprintf(stderr,
            "kelmor-poll: no temperature from address %d: asking for the "
            "address again\n",
            addr);
    return;
  }
  printf("temperature= %.1f \r\n", static_cast<double>(temperature));
  SERVICE_reading(addr, temperature);
  const uint8_t echoed = KELMOR_set_addr(addr, POLL_next_addr(addr));
  printf("set addr to %d\r\n", echoed);
  DEV_Delay_ms(CYCLE_PAUSE_MS);
}
