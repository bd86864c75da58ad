// kelmor-poll: polls one KELMOR temperature probe on the RS-485 bus and prints
// every reading until the interrupt signal.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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

// A hang-up ignored by whoever started the program (nohup) stays ignored,
// and so does a closed pipe (systemd ignores SIGPIPE for its services, where
// a reader that went away costs the output, not the polling).
bool kept_ignored(int signo) {
  struct sigaction was = {};
  return (signo == SIGHUP || signo == SIGPIPE) &&
         sigaction(signo, nullptr, &was) == 0 && was.sa_handler == SIG_IGN;
}

// Ctrl-C, the signal that kill and service managers send, the hang-up of the
// terminal or ssh session, and a closed pipe on standard output: each leaves
// the bus listening and the port closed, and blocks the others while the
// stop runs. The stop line may then find no reader; the rest of the stop
// does not depend on it. The stop signals have been blocked since the
// program's first code (below); unblocking them runs the stop path for one
// that came meanwhile, and lifts a mask inherited from the parent, which
// would leave the program unstoppable.
void install_handler(void) {
  struct sigaction action = {};
  action.sa_handler = Handler;
  DEV_Stop_Signal_Set(&action.sa_mask);
  for (const int signo : DEV_STOP_SIGNALS) {
    if (!kept_ignored(signo)) {
      sigaction(signo, &action, nullptr);
    }
  }
  sigprocmask(SIG_UNBLOCK, &action.sa_mask, nullptr);
}

// A stop before the handler is in place would take the default action, the
// program ending without its stop line. The stop signals are held back
// instead, as the first code of the program runs: the C library calls the
// program's .preinit_array before any constructor, its own libraries' and
// this program's alike. Only a stop during exec and the loading of the
// libraries keeps the default action; nothing is opened or driven then.
void block_stop_signals(int /*argc*/, char ** /*argv*/, char ** /*envp*/) {
  sigset_t stops;
  DEV_Stop_Signal_Set(&stops);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
}

using Preinit_Function = void (*)(int, char **, char **);
__attribute__((section(".preinit_array"), used))
const Preinit_Function Block_Stop_Signals = block_stop_signals;

// A standard descriptor left closed by whoever started the program would be
// the next one it opens: the serial port would take the console lines onto
// the bus. Each closed one is opened on /dev/null first; false when one
// cannot be.
bool open_closed_standard_descriptors(void) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor: this one, as those below it are open.
    if (open("/dev/null", O_RDWR) != fd) {
      fprintf(stderr, "kelmor-poll: cannot open /dev/null: %s\n",
              strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int /*argc*/, char ** /*argv*/) {
  if (!open_closed_standard_descriptors()) {
    return 1;
  }
  // Every reading must reach a pipe or the journal as soon as it is printed.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // The frame gap and the turn-round are waits of a few milliseconds between
  // bus events; the kernel's default slack of 50 us would be added to each.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  install_handler();
  SERVICE_init(DEV_Time_us);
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
