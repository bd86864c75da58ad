/*
 * Starts the simulator and holds the caller until the terminal's path has appeared in its output,
 * so a constructed object has a path to hand out. The log is not read here; its owner calls
 * update().
 */
#include "sim_probe.h"

#include <csignal>
#include <stdexcept>

namespace kelmor::bench {
namespace {

constexpr int64_t kStartUs = 5000000;
constexpr int64_t kStopUs = 2000000;
constexpr int64_t kPollStepUs = 2000;

}  // namespace

SimProbe::SimProbe(const std::string &sim, const std::string &dir,
                   const std::string &name)
    : out_path_(dir + "/" + name + ".sim-out"),
      log_(dir + "/" + name + ".log") {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{sim, "--wire-time", "--log",
                               dir + "/" + name + ".log"},
      out_path_, dir + "/" + name + ".sim-err");
  // The first line of its output is the terminal's path.
  const int64_t deadline = monotonic_us() + kStartUs;
  while (monotonic_us() < deadline && !process_->poll_exit()) {
    const std::string out = read_text(out_path_);
    const std::size_t end = out.find('\n');
    // Without the newline the path may be only half written.
    if (end != std::string::npos) {
      pty_ = out.substr(0, end);
      return;
    }
    sleep_us(kPollStepUs);
  }
  // Reached on time-out and on an early exit. The destructor of process_ still runs and kills a
  // simulator left running.
  throw std::runtime_error("kelmor-sim did not start: " +
                           read_text(dir + "/" + name + ".sim-err"));
}

SimProbe::~SimProbe() {
  // Gives the simulator two seconds to end by itself; after that Process kills it.
  process_->signal(SIGTERM);
  process_->wait_exit(kStopUs);
}

}  // namespace kelmor::bench
