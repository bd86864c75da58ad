#include "Service.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Metrics.h"
#include "Notify.h"

namespace {

constexpr uint64_t US_PER_S = 1000000;
constexpr int64_t MS_PER_S = 1000;
constexpr long NS_PER_MS = 1000000;
constexpr size_t STATUS_SIZE = 256;
constexpr size_t MESSAGE_SIZE = STATUS_SIZE + 32;

const char *const ASKED[SERVICE_TRANSACTIONS] = {
    "address query", "temperature read", "address write"};

// The metrics file in the service's runtime directory, and its temporary
// file, valid while Metrics_On; the stop handler reads them.
METRICS_Paths Metrics_Paths;
volatile sig_atomic_t Metrics_On;
bool Metrics_Failure_Told;
METRICS_Figures Figures;
// The probe layer's clock (microseconds), given at the start: the
// watchdog's spacing and the reading's age are measured on it.
uint64_t (*Clock_us)(void);
// When the last reading came, for its age.
uint64_t Reading_us;
// The status last sent, so that an unchanged one is not sent again.
char Status[STATUS_SIZE];
// When WATCHDOG=1 last went.
uint64_t Watchdog_us;
// Progress inside an exchange feeds the watchdog from this long after the
// last WATCHDOG=1 on: longer than the cycle's 2-s pause and a healthy
// exchange after it, so that a healthy run sends one WATCHDOG=1 an exchange;
// with bytes up to a read time-out (10 s) apart, the longest gap between two
// is this and one time-out, 15 s.
constexpr uint64_t ALIVE_AFTER_US = 5 * US_PER_S;

// Before SERVICE_init has named the clock (the probe layer tested on its
// own) time stands still, and nothing is measured.
uint64_t SERVICE_clock_us(void) { return Clock_us != nullptr ? Clock_us() : 0; }

// Milliseconds since the Unix epoch, for the reading's time stamp.
int64_t SERVICE_epoch_ms(void) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * MS_PER_S + now.tv_nsec / NS_PER_MS;
}

// The runtime directory as systemd names it; of several, the first.
void SERVICE_find_metrics_dir(void) {
  Metrics_On = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const char *dirs = getenv("RUNTIME_DIRECTORY");
  if (dirs == nullptr || dirs[0] != '/') {
    return;
  }
  if (!METRICS_paths(dirs, strcspn(dirs, ":"), &Metrics_Paths)) {
    return;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  Metrics_On = 1;
}

void SERVICE_publish(void) {
  if (Metrics_On == 0) {
    return;
  }
  char text[METRICS_TEXT_SIZE];
  const size_t len = METRICS_text(&Figures, text);
  if (METRICS_publish(&Metrics_Paths, text, len) != 0 &&
      !Metrics_Failure_Told) {
    Metrics_Failure_Told = true;
    fprintf(stderr, "kelmor-poll: cannot write %s: %s\n", Metrics_Paths.file,
            strerror(errno));
  }
}

// Sends head (lines of their own, or "") and the status, the status only
// when it changed.
void SERVICE_notify(const char *head, const char *status) {
  char message[MESSAGE_SIZE];
  if (strcmp(status, Status) == 0) {
    snprintf(message, sizeof message, "%s", head);
  } else {
    snprintf(Status, sizeof Status, "%s", status);
    snprintf(message, sizeof message, "%sSTATUS=%s", head, status);
  }
  if (message[0] != '\0') {
    NOTIFY_send(message);
  }
}

// What the program waits for, and the last reading with its age.
void SERVICE_waiting_status(SERVICE_Transaction transaction, uint8_t unit,
                            uint64_t waited_us, char *status) {
  int at = snprintf(status, STATUS_SIZE,
                    "no valid answer from the probe for %llu s (%s at address "
                    "%d)",
                    static_cast<unsigned long long>(waited_us / US_PER_S),
                    ASKED[transaction], unit);
  if (Figures.has_reading && at > 0 && static_cast<size_t>(at) < STATUS_SIZE) {
    snprintf(status + at, STATUS_SIZE - static_cast<size_t>(at),
             "; last reading %.1f °C at address %d, %llu s ago",
             static_cast<double>(Figures.celsius), Figures.addr,
             static_cast<unsigned long long>((SERVICE_clock_us() - Reading_us) /
                                             US_PER_S));
  }
}

}  // namespace

const char *SERVICE_asked(SERVICE_Transaction transaction) {
  return ASKED[transaction];
}

void SERVICE_init(uint64_t (*clock_us)(void)) {
  Clock_us = clock_us;
  // systemd's watchdog runs from the start.
  Watchdog_us = SERVICE_clock_us();
  NOTIFY_init();
  SERVICE_find_metrics_dir();
  Figures = METRICS_Figures{};
  Metrics_Failure_Told = false;
  Status[0] = '\0';
}

void SERVICE_ready(void) {
  SERVICE_publish();
  SERVICE_notify("READY=1\n", "waiting for the first reading");
}

void SERVICE_halted(void) {
  SERVICE_notify("", "unknown board: waiting for Ctrl-C");
}

void SERVICE_exchanged(SERVICE_Transaction transaction, SERVICE_Outcome outcome,
                       uint8_t unit, uint64_t waited_us) {
  Figures.exchanges[transaction][outcome]++;
  SERVICE_publish();
  // Every exchange is progress, also one that failed: a silent probe keeps
  // the loop retrying, it does not hang it. A single bad answer leaves the
  // status as it was.
  Watchdog_us = SERVICE_clock_us();
  if (outcome != SERVICE_VALID && waited_us >= US_PER_S) {
    char status[STATUS_SIZE];
    SERVICE_waiting_status(transaction, unit, waited_us, status);
    SERVICE_notify("WATCHDOG=1\n", status);
  } else {
    NOTIFY_send("WATCHDOG=1");
  }
}

void SERVICE_alive(void) {
  const uint64_t now = SERVICE_clock_us();
  if (now - Watchdog_us >= ALIVE_AFTER_US) {
    Watchdog_us = now;
    NOTIFY_send("WATCHDOG=1");
  }
}

void SERVICE_reading(uint8_t addr, float celsius) {
  Figures.has_reading = true;
  Figures.celsius = celsius;
  Figures.addr = addr;
  Figures.reading_ms = SERVICE_epoch_ms();
  Reading_us = SERVICE_clock_us();
  SERVICE_publish();
  char status[STATUS_SIZE];
  snprintf(status, sizeof status, "address %d: %.1f °C", addr,
           static_cast<double>(celsius));
  SERVICE_notify("", status);
}

void SERVICE_stopping(void) {
  NOTIFY_send("STOPPING=1");
  // The reading is no longer current; also where the service manager would
  // keep the folder. A stop that lands during a write leaves its temporary
  // file no more than the file.
  if (Metrics_On != 0) {
    METRICS_remove(&Metrics_Paths);
  }
}
