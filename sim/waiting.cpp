/*
 * Waits sleep in ppoll() on the caller's descriptor and one shared watched descriptor, until an
 * event, the deadline or a stop. install_stop_signals() comes first, since it fills the mask that
 * ppoll() swaps in. The signal handler only sets g_stop; wait_for() turns that into an empty
 * result, and sleep_until() into false.
 */
#include "waiting.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace kelmor::sim {
namespace {

volatile std::sig_atomic_t g_stop = 0;
sigset_t g_wait_mask;  // the mask inside ppoll: stop signals let through
int g_watched = -1;
std::function<void()> g_on_watched;

void record_stop(int /*signal*/) { g_stop = 1; }

timespec until(int64_t deadline_us) {
  // ppoll() takes a span, not a point in time. A deadline already past gives zero, which polls
  // without sleeping; 1500000 us left gives 1 s and 500000000 ns.
  const int64_t left =
      deadline_us > monotonic_us() ? deadline_us - monotonic_us() : 0;
  return timespec{static_cast<time_t>(left / 1000000),
                  static_cast<long>(left % 1000000 * 1000)};
}

}  // namespace

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void install_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The previous mask lands in g_wait_mask, so signals blocked earlier stay blocked during waits,
  // except these two.
  sigprocmask(SIG_BLOCK, &stop_signals, &g_wait_mask);
  sigdelset(&g_wait_mask, SIGINT);
  sigdelset(&g_wait_mask, SIGTERM);

  struct sigaction action = {};
  action.sa_handler = record_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

void watch_during_waits(int fd, std::function<void()> on_readable) {
  g_watched = fd;
  g_on_watched = std::move(on_readable);
}

std::optional<short> wait_for(int fd, short events,
                              std::optional<int64_t> deadline_us) {
  // ppoll passes over entries whose descriptor is negative.
  pollfd entries[] = {{fd, events, 0}, {g_watched, POLLIN, 0}};
  while (!stop_requested()) {
    const timespec left = deadline_us ? until(*deadline_us) : timespec{};
    const int ready =
        ppoll(entries, 2, deadline_us ? &left : nullptr, &g_wait_mask);
    // EINTR matches no branch below, so the loop condition tests the stop flag next.
    if (ready < 0 && errno != EINTR) {
      return 0;
    }
    if (ready == 0) {
      return 0;
    }
    // The deadline is absolute, so time spent in the callback does not lengthen the wait.
    if (ready > 0 && entries[1].revents != 0) {
      g_on_watched();
    }
    if (ready > 0 && entries[0].revents != 0) {
      return entries[0].revents;
    }
  }
  return std::nullopt;
}

bool sleep_until(int64_t deadline_us) {
  return wait_for(-1, 0, deadline_us).has_value();
}

}  // namespace kelmor::sim
