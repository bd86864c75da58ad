#include "runs.h"

#include <csignal>
#include <stdexcept>

namespace kelmor::bench {
namespace {

// Where in a two-second wait the processor time is read: early, in the
// middle, late; a sample later than kLatestSampleUs could fall into the next
// cycle.
constexpr int64_t kWaitSampleUs[] = {100000, 1000000, 1900000};
constexpr int kEarly = 0;
constexpr int kMiddle = 1;
constexpr int kLate = 2;
constexpr int64_t kLatestSampleUs = 1950000;

constexpr int64_t kIdleSettleUs = 100000;
constexpr double kIdleWindowUs = 10e6;

int64_t sample_cpu(const std::optional<pid_t> &pid, const std::string &what) {
  const std::optional<int64_t> ns = pid ? cpu_ns(*pid) : std::nullopt;
  if (!ns) {
    throw std::runtime_error("cannot read the processor time of " + what);
  }
  return *ns;
}

// A run's files are named after it: files + ".out" and files + ".err".
Process start(const std::vector<std::string> &command,
              const std::string &files) {
  return Process(command, files + ".out", files + ".err");
}

[[noreturn]] void ended_early(const std::string &what, int status,
                              const std::string &files) {
  throw std::runtime_error(what + " ended early (" + describe_status(status) +
                           "):\n" + read_text(files + ".out") +
                           read_text(files + ".err"));
}

}  // namespace

PollingRun::PollingRun(std::unique_ptr<SimProbe> sim, const Setup &setup,
                       const std::string &dir, const std::string &name)
    : sim_(std::move(sim)),
      setup_(setup),
      files_(dir + "/" + name),
      process_(start(setup.command, files_)) {}

bool PollingRun::step(int64_t now_us) {
  if (const std::optional<int> status = process_.poll_exit()) {
    if (!stopping_) {
      ended_early(setup_.program, *status, files_);
    }
    return true;
  }
  if (stopping_) {
    return false;
  }
  if (!pid_) {
    pid_ = find_named(process_.pid(), setup_.program);
  }
  sim_->log().update();
  note_cycle_ends();
  sample_waits(now_us);
  const auto cycles = static_cast<std::size_t>(setup_.cycles);
  if (waits_.size() >= cycles && waits_[cycles - 1].cpu_ns[kLate]) {
    finish();
  }
  return false;
}

void PollingRun::note_cycle_ends() {
  const std::vector<LogFrame> &frames = sim_->log().frames();
  for (std::size_t i = std::max<std::size_t>(frames_seen_, 1);
       i < frames.size(); i++) {
    const bool ends_cycle = !is_request(frames[i]) &&
                            is_request(frames[i - 1]) &&
                            classify(frames[i - 1]) == setup_.last_of_cycle;
    // A request inside a wait means the wait was not one.
    if (is_request(frames[i]) && !waits_.empty() &&
        frames[i].time_us < waits_.back().began_us + kLatestSampleUs) {
      throw std::runtime_error(setup_.program +
                               " sent a request inside its wait");
    }
    if (ends_cycle) {
      waits_.push_back(Wait{frames[i].time_us, {}});
    }
  }
  frames_seen_ = frames.size();
}

void PollingRun::sample_waits(int64_t now_us) {
  for (Wait &wait : waits_) {
    for (int slot = kEarly; slot <= kLate; slot++) {
      if (wait.cpu_ns[slot] || now_us < wait.began_us + kWaitSampleUs[slot]) {
        continue;
      }
      if (now_us > wait.began_us + kLatestSampleUs) {
        throw std::runtime_error("sampling fell behind " + setup_.program);
      }
      wait.cpu_ns[slot] = sample_cpu(pid_, setup_.program);
      wait.sampled_us[slot] = now_us;
    }
  }
}

void PollingRun::finish() {
  peak_kb_ = status_kb(*pid_, "VmHWM");
  if (peak_kb_ < 0) {
    throw std::runtime_error("cannot read the memory of " + setup_.program);
  }
  kill(*pid_, SIGINT);
  stopping_ = true;
}

double PollingRun::cpu_us_per_cycle() const {
  const Wait &first = waits_.front();
  const Wait &last = waits_[static_cast<std::size_t>(setup_.cycles) - 1];
  return static_cast<double>(*last.cpu_ns[kMiddle] - *first.cpu_ns[kMiddle]) /
         1000.0 / (setup_.cycles - 1);
}

double PollingRun::cpu_us_per_exchange() const {
  return cpu_us_per_cycle() / setup_.exchanges_per_cycle;
}

double PollingRun::wait_cpu_us_per_10s() const {
  double cpu_us = 0;
  double window_us = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(setup_.cycles); i++) {
    const Wait &wait = waits_[i];
    cpu_us += static_cast<double>(*wait.cpu_ns[kLate] - *wait.cpu_ns[kEarly]) /
              1000.0;
    window_us +=
        static_cast<double>(wait.sampled_us[kLate] - wait.sampled_us[kEarly]);
  }
  return cpu_us * kIdleWindowUs / window_us;
}

std::vector<Turnaround> PollingRun::turnarounds() const {
  return bench::turnarounds(sim_->log().frames());
}

IdleRun::IdleRun(const std::vector<std::string> &command, std::string program,
                 std::string settled_text, const std::string &dir,
                 const std::string &name)
    : program_(std::move(program)),
      settled_text_(std::move(settled_text)),
      files_(dir + "/" + name),
      process_(start(command, files_)) {}

bool IdleRun::step(int64_t now_us) {
  if (const std::optional<int> status = process_.poll_exit()) {
    if (!last_ns_) {
      ended_early(program_, *status, files_);
    }
    return true;
  }
  if (last_ns_) {
    return false;
  }
  if (!pid_) {
    pid_ = find_named(process_.pid(), program_);
  }
  if (!settled_us_ && pid_ &&
      read_text(files_ + ".out").find(settled_text_) != std::string::npos) {
    settled_us_ = now_us;
  }
  if (settled_us_ && !first_ns_ && now_us >= *settled_us_ + kIdleSettleUs) {
    first_ns_ = sample_cpu(pid_, program_);
    settled_us_ = now_us;
  }
  if (first_ns_ &&
      now_us >= *settled_us_ + static_cast<int64_t>(kIdleWindowUs)) {
    last_ns_ = sample_cpu(pid_, program_);
    window_us_ = static_cast<double>(now_us - *settled_us_);
    kill(*pid_, SIGINT);
  }
  return false;
}

double IdleRun::cpu_us() const {
  return static_cast<double>(*last_ns_ - *first_ns_) / 1000.0 * kIdleWindowUs /
         window_us_;
}

MasterRun::MasterRun(std::unique_ptr<SimProbe> sim, const std::string &master,
                     int reads, const std::string &dir, const std::string &name)
    : sim_(std::move(sim)),
      files_(dir + "/" + name),
      process_(start({master, sim_->pty(), "1", "0", std::to_string(reads)},
                     files_)) {}

bool MasterRun::step(int64_t /*now_us*/) {
  const std::optional<int> status = process_.poll_exit();
  if (status && *status != 0) {
    ended_early("kelmor-bench-modbus-master", *status, files_);
  }
  if (status) {
    sim_->log().update();
  }
  return status.has_value();
}

std::vector<Turnaround> MasterRun::turnarounds() const {
  return bench::turnarounds(sim_->log().frames());
}

}  // namespace kelmor::bench
