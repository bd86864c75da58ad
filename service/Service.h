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
// RUNTIME_DIRECTORY); before any other call.
void SERVICE_init(void);
// The serial port is open: ready, and the first metrics file.
void SERVICE_ready(void);
// An unknown board: the program waits for the stop signal.
void SERVICE_halted(void);
// One exchange of the transaction with the unit ended; waited_us is how long
// the transaction has gone without a valid answer.
void SERVICE_exchanged(SERVICE_Transaction transaction, SERVICE_Outcome outcome,
                       uint8_t unit, uint64_t waited_us);
// The program makes progress inside an exchange or a wait (an answer byte
// came, a read timed out): the watchdog is fed, at most once a second.
void SERVICE_alive(void);
// A valid temperature reading at the address.
void SERVICE_reading(uint8_t addr, float celsius);
// The program stops: no reading is served from now on. Async-signal-safe.
void SERVICE_stopping(void);

#endif
