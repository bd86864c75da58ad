// The master's direction pin as the master reports it: its levels over time
// (PinLevels) and the datagram socket the reports come in on (PinChannel).
// The report format is the GPIO stand-in's, see "The wire-timed bus"
// in docs/simulator.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"

namespace kelmor::sim {

// BCM 27 switches the RS-485 transceiver of the probe's bus: low transmits,
// high receives.
constexpr int kDirectionPin = 27;
constexpr int kTransmit = 0;
constexpr int kReceive = 1;

class PinLevels {
 public:
  // Reports from one master come in time order; others are put in place.
  void add(int64_t time_us, int level);

  // Whether the pin was at level from from_us up to to_us. Before the first
  // report nothing is known, and any level counts as held.
  bool held(int level, int64_t from_us, int64_t to_us) const;
  // When the pin was last seen away from level within from_us..to_us (for
  // the log); only meaningful when held() is false.
  int64_t away_at(int level, int64_t from_us, int64_t to_us) const;
  // The last time the pin went to level within from_us..to_us.
  std::optional<int64_t> went_to(int level, int64_t from_us,
                                 int64_t to_us) const;

 private:
  struct Report {
    int64_t time_us;
    int level;
  };
  using Reports = std::vector<Report>;
  // The first report later than time_us.
  Reports::const_iterator after(int64_t time_us) const;
  // The level reported last at or before time_us, if any.
  std::optional<int> level_at(int64_t time_us) const;

  Reports reports_;  // in time order
};

class PinChannel {
 public:
  // Binds a datagram socket at path (an old socket there is replaced);
  // throws std::system_error.
  explicit PinChannel(std::string path);
  ~PinChannel();  // closes and removes the socket
  PinChannel(const PinChannel &) = delete;
  PinChannel &operator=(const PinChannel &) = delete;

  int fd() const { return socket_; }
  // Takes every report waiting: logs each, and keeps the direction pin's.
  void drain(PinLevels &levels, EventLog &log) const;

 private:
  std::string path_;
  int socket_ = -1;
};

}  // namespace kelmor::sim
