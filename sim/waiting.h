// Monotonic time and waits that end early on SIGINT or SIGTERM.
//
// The stop signals stay blocked except inside ppoll(), so a signal can never
// slip in between the check of the stop flag and the start of a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kelmor::sim {

// CLOCK_MONOTONIC in microseconds.
int64_t monotonic_us();

// Blocks SIGINT and SIGTERM and installs the handler that records them.
void install_stop_signals();
bool stop_requested();

// A descriptor that every wait also watches: whenever it is readable,
// on_readable runs and the wait goes on. One at a time; -1 watches none.
void watch_during_waits(int fd, std::function<void()> on_readable);

// Waits until fd reports one of events (or POLLHUP/POLLERR) or until the
// deadline; no deadline waits without limit. Returns the revents, 0 when the
// time ran out, nothing when a stop was requested.
std::optional<short> wait_for(int fd, short events,
                              std::optional<int64_t> deadline_us);

// Sleeps until the deadline; false when a stop was requested first.
bool sleep_until(int64_t deadline_us);

}  // namespace kelmor::sim
