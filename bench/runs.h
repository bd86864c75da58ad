// The measured runs. Each is advanced by step() from one loop, so that all
// of them share the same stretch of time and the same machine load.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "sim_log.h"
#include "sim_probe.h"

namespace kelmor::bench {

class Run {
 public:
  virtual ~Run() = default;
  // Does what is due at now_us; true once the run is complete. Throws
  // std::runtime_error when the run went wrong.
  virtual bool step(int64_t now_us) = 0;
};

// kelmor-poll polling the simulator for a number of cycles, each ended by
// the echo of the address write and followed by the two-second wait. The
// scheduler's account is read inside the waits, where it does not change
// unless the program works while it waits.
class PollerRun : public Run {
 public:
  PollerRun(std::unique_ptr<SimProbe> sim,
            const std::vector<std::string> &command, int cycles,
            const std::string &dir, const std::string &name);
  bool step(int64_t now_us) override;

  double cpu_us_per_exchange() const;
  double wakeups_per_exchange() const;
  double wait_cpu_us_per_10s() const;
  double peak_memory_kb() const { return static_cast<double>(peak_kb_); }
  std::vector<Turnaround> turnarounds() const;

 private:
  double per_exchange(int64_t SchedStat::*figure) const;

  struct Wait {
    int64_t began_us;  // when the cycle's last answer was written
    std::optional<SchedStat> stat[3];  // early, middle, late in the wait
    int64_t sampled_us[3] = {};
  };
  void sample_waits(int64_t now_us);
  void note_cycle_ends();
  void finish();

  std::unique_ptr<SimProbe> sim_;
  int cycles_;
  std::string files_;
  Process process_;
  std::optional<pid_t> pid_;
  std::size_t frames_seen_ = 0;
  std::vector<Wait> waits_;
  int64_t peak_kb_ = 0;
  bool stopping_ = false;
};

// The libmodbus master reading one register in a loop; its account is read
// at the start and at the end of a window of window_us.
class MasterRun : public Run {
 public:
  MasterRun(std::unique_ptr<SimProbe> sim, const std::string &master,
            int64_t window_us, const std::string &dir, const std::string &name);
  bool step(int64_t now_us) override;

  double cpu_us_per_transaction() const;
  double wakeups_per_transaction() const;
  double peak_memory_kb() const { return static_cast<double>(peak_kb_); }
  std::vector<Turnaround> turnarounds() const;

 private:
  int64_t transactions() const;

  std::unique_ptr<SimProbe> sim_;
  int64_t window_us_;
  std::string files_;
  Process process_;
  std::optional<int64_t> started_us_;
  std::optional<SchedStat> first_;
  std::optional<SchedStat> last_;
  int64_t first_us_ = 0;
  int64_t last_us_ = 0;
  int64_t peak_kb_ = 0;
};

// A program that should do nothing: its processor time over ten seconds,
// once its output shows that it has settled.
class IdleRun : public Run {
 public:
  IdleRun(const std::vector<std::string> &command, std::string program,
          std::string settled_text, const std::string &dir,
          const std::string &name);
  bool step(int64_t now_us) override;
  double cpu_us() const;

 private:
  std::string program_;
  std::string settled_text_;
  std::string files_;
  Process process_;
  std::optional<pid_t> pid_;
  std::optional<int64_t> settled_us_;  // then: when the window began
  std::optional<int64_t> first_ns_;
  std::optional<int64_t> last_ns_;
  double window_us_ = 0;
};

}  // namespace kelmor::bench
