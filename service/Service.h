// What the service manager and the monitoring learn of the polling: ready
// once the port is open, a status line (the last reading, or what the
// program waits for), a watchdog kept alive by every exchange, stopping; and
// the figures in a metrics file for Prometheus' node exporter. Outside a
// service (no NOTIFY_SOCKET, no RUNTIME_DIRECTORY) every call does nothing.
#ifndef KELMOR_SERVICE_H
#define KELMOR_SERVICE_H

#include <cstdint>

// The probe's three transactions, and how one exchange of them ended.
enum SERVICE_Transaction : uint8_t {
  SERVICE_ADDRESS_QUERY,
  SERVICE_TEMPERATURE_READ,
  SERVICE_ADDRESS_WRITE,
  SERVICE_TRANSACTIONS
};
enum SERVICE_Outcome : uint8_t {
  SERVICE_VALID,
  SERVICE_BAD_CRC,
  SERVICE_NO_ANSWER,
  // CRC-valid, but not an answer to this request (a late one to another).
  SERVICE_MISMATCHED,
  SERVICE_OUTCOMES
};

// What the transaction asks, as the console and the status name it:
// "address query", "temperature read", "address write".
const char *SERVICE_asked(SERVICE_Transaction transaction);

// Reads the environment that the service manager gives (NOTIFY_SOCKET,
// RUNTIME_DIRECTORY); before any other call. clock_us is the probe layer's
// monotonic clock in microseconds (DEV_Time_us), on which the service
// measures the watchdog's spacing and the reading's age.
void SERVICE_init(uint64_t (*clock_us)(void));
// The serial port is open: ready, and the first metrics file.
void SERVICE_ready(void);
// An unknown board: the program waits for the stop signal.
void SERVICE_halted(void);
// One exchange of the transaction with the unit ended; waited_us is how long
// the transaction has gone without a valid answer.
void SERVICE_exchanged(SERVICE_Transaction transaction, SERVICE_Outcome outcome,
                       uint8_t unit, uint64_t waited_us);
// The program makes progress inside an exchange or a wait (an answer byte
// came): the watchdog is fed, once 5 s have passed since the last
// WATCHDOG=1, so that a probe that trickles its answer, each byte up to a
// read time-out after the last, never leaves it unfed for more than 15 s,
// while a healthy run sends one WATCHDOG=1 an exchange. A program that makes
// no progress feeds nothing.
void SERVICE_alive(void);
// A valid temperature reading at the address.
void SERVICE_reading(uint8_t addr, float celsius);
// The program stops: no reading is served from now on. Async-signal-safe.
void SERVICE_stopping(void);

#endif
