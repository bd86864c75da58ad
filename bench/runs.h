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

// A program polling the simulator for a number of cycles, each ended by the
// answer to one kind of request and followed by a wait. Its processor time
// is sampled inside the waits, where it does not change unless the program
// works while it waits.
class PollingRun : public Run {
 public:
  struct Setup {
    std::vector<std::string> command;
    std::string program;  // name of the polling process, at or below command
    Request last_of_cycle;
    int exchanges_per_cycle;
    int cycles;
  };
  PollingRun(std::unique_ptr<SimProbe> sim, const Setup &setup,
             const std::string &dir, const std::string &name);
  bool step(int64_t now_us) override;

  double cpu_us_per_cycle() const;
  double cpu_us_per_exchange() const;
  double wait_cpu_us_per_10s() const;
  double peak_memory_kb() const { return static_cast<double>(peak_kb_); }
  std::vector<Turnaround> turnarounds() const;

 private:
  struct Wait {
    int64_t began_us;  // when the cycle's last answer was written
    std::optional<int64_t> cpu_ns[3];  // early, middle, late in the wait
    int64_t sampled_us[3] = {};
  };
  void sample_waits(int64_t now_us);
  void note_cycle_ends();
  void finish();

  std::unique_ptr<SimProbe> sim_;
  Setup setup_;
  std::string files_;
  Process process_;
  std::optional<pid_t> pid_;
  std::size_t frames_seen_ = 0;
  std::vector<Wait> waits_;
  int64_t peak_kb_ = 0;
  bool stopping_ = false;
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

// The libmodbus master reading one register a number of times.
class MasterRun : public Run {
 public:
  MasterRun(std::unique_ptr<SimProbe> sim, const std::string &master, int reads,
            const std::string &dir, const std::string &name);
  bool step(int64_t now_us) override;
  std::vector<Turnaround> turnarounds() const;

 private:
  std::unique_ptr<SimProbe> sim_;
  std::string files_;
  Process process_;
};

}  // namespace kelmor::bench
