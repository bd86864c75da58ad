// One kelmor-sim run, timed like the 9600-baud wire, logging to a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "sim_log.h"

namespace kelmor::bench {

class SimProbe {
 public:
  // Starts the simulator with its files under dir, named after name; throws
  // std::runtime_error when it does not come up.
  SimProbe(const std::string &sim, const std::string &dir,
           const std::string &name);
  ~SimProbe();
  SimProbe(const SimProbe &) = delete;
  SimProbe &operator=(const SimProbe &) = delete;

  const std::string &pty() const { return pty_; }
  SimLog &log() { return log_; }

 private:
  std::string out_path_;
  std::unique_ptr<Process> process_;
  SimLog log_;
  std::string pty_;
};

}  // namespace kelmor::bench
