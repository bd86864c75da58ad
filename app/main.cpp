// kelmor-poll: polls one KELMOR temperature probe on the RS-485 bus and prints
// every reading until the interrupt signal.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "DEV_Config.h"
#include "Poll.h"
#include "Service.h"

namespace {

constexpr char STOP_LINE[] = "\r\nHandler:Program stop\r\n";

// Runs in signal context: only async-signal-safe calls. Standard output is
// unbuffered, so nothing printed before is still waiting to be written.
void Handler(int /*signo*/) {
  SERVICE_stopping();
  ssize_t unused = write(STDOUT_FILENO, STOP_LINE, sizeof STOP_LINE - 1);
  (void)unused;
  DEV_ModuleExit();
  _exit(0);
}

// Ctrl-C, and the signal that kill and service managers send: both leave
// the bus listening and the port closed. Each blocks the other while the stop
// runs.
void install_handler(void) {
  struct sigaction action {};
  action.sa_handler = Handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  // Every reading must reach a pipe or the journal as soon as it is printed.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // The frame gap and the turn-round are waits of a few milliseconds between
  // bus events; the kernel's default slack of 50 us would be added to each.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  install_handler();
  SERVICE_init();
  if (DEV_ModuleInit() == 1) {
    return 1;
  }
  if (DEV_UART_Init("/dev/ttySC1") != 0) {
    return 1;
  }
  SERVICE_ready();
  for (;;) {
    POLL_cycle();
  }
}
