/*
 * Measures running programs by sampling the scheduler's account of each at chosen moments and
 * dividing the growth between samples by the work done or the time passed. A step first checks for
 * an exit, which is an error until the last sample is in; after that sample the program gets a
 * signal, and the exit seen by a later step completes the run. Cycles and transactions are found
 * in the simulator's log, whose stamps are compared with the loop's now_us. The figures
 * dereference samples that step() fills in, so they may be asked for only once it has returned
 * true.
 */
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
// Serves both as the length of an idle window and as the length to which processor time is scaled.
constexpr double kIdleWindowUs = 10e6;

constexpr const char *kPoller = "kelmor-poll";
// Address query, temperature read, address write.
constexpr int kExchangesPerCycle = 3;

constexpr const char *kMaster = "kelmor-bench-modbus-master";
// More reads than any window holds: the master is stopped by a signal.
constexpr const char *kMasterReads = "1000000";
// The master's start (opening the port) is left out of its window.
constexpr int64_t kMasterSettleUs = 1000000;

// A process not found yet and an account that cannot be read end the run alike, so callers get a
// real sample or an exception.
SchedStat sample(const std::optional<pid_t> &pid, const std::string &what) {
  const std::optional<SchedStat> stat = pid ? sched_stat(*pid) : std::nullopt;
  if (!stat) {
    throw std::runtime_error("cannot read the scheduler's account of " + what);
  }
  return *stat;
}

int64_t sample_cpu(const std::optional<pid_t> &pid, const std::string &what) {
  return sample(pid, what).cpu_ns;
}

// How much a scheduler figure grew from first to last, per event.
double per_event(int64_t SchedStat::*figure, const SchedStat &first,
                 const SchedStat &last, double events) {
  return static_cast<double>(last.*figure - first.*figure) / events;
}

// VmHWM is the highest resident size so far, so it is read at the end of a run, but while the
// process still exists.
int64_t peak_kb(pid_t pid, const std::string &what) {
  const long kb = status_kb(pid, "VmHWM");
  if (kb < 0) {
    throw std::runtime_error("cannot read the memory of " + what);
  }
  return kb;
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

// Members are initialised in the order of their declaration: files_ has to stand before process_,
// which is started with it. Destruction goes the other way, so process_ is ended before the
// simulator it talks to.
PollerRun::PollerRun(std::unique_ptr<SimProbe> sim,
                     const std::vector<std::string> &command, int cycles,
                     const std::string &dir, const std::string &name)
    : sim_(std::move(sim)),
      cycles_(cycles),
      files_(dir + "/" + name),
      process_(start(command, files_)) {}

bool PollerRun::step(int64_t now_us) {
  if (const std::optional<int> status = process_.poll_exit()) {
    if (!stopping_) {
      ended_early(kPoller, *status, files_);
    }
    return true;
  }
  if (stopping_) {
    return false;
  }
  // The command may start the poller through another program, so the process to be sampled is
  // looked up by name, again on each step until it is found.
  if (!pid_) {
    pid_ = find_named(process_.pid(), kPoller);
  }
  // The order matters: new log lines may open a wait, and only a wait already noted can be sampled
  // in this step.
  sim_->log().update();
  note_cycle_ends();
  sample_waits(now_us);
  const auto cycles = static_cast<std::size_t>(cycles_);
  if (waits_.size() >= cycles && waits_[cycles - 1].stat[kLate]) {
    finish();
  }
  return false;
}

void PollerRun::note_cycle_ends() {
  const std::vector<LogFrame> &frames = sim_->log().frames();
  // Each frame is compared with the one before it, so the scan begins at index 1 at the earliest
  // and later resumes at the first frame not yet seen.
  for (std::size_t i = std::max<std::size_t>(frames_seen_, 1);
       i < frames.size(); i++) {
    const bool ends_cycle = !is_request(frames[i]) &&
                            is_request(frames[i - 1]) &&
                            classify(frames[i - 1]) == Request::address_write;
    // A request inside a wait means the wait was not one.
    if (is_request(frames[i]) && !waits_.empty() &&
        frames[i].time_us < waits_.back().began_us + kLatestSampleUs) {
      // With a wait begun at 5000000, a request stamped 6900000 ends the run here, while one
      // stamped 6950000 is already outside the guarded stretch.
      throw std::runtime_error(std::string(kPoller) +
                               " sent a request inside its wait");
    }
    if (ends_cycle) {
      // The wait begins at the log's stamp, not at the time of this step, so a late look at the
      // log does not shift the sampling times. Its three samples start out empty.
      waits_.push_back(Wait{frames[i].time_us, {}});
    }
  }
  frames_seen_ = frames.size();
}

void PollerRun::sample_waits(int64_t now_us) {
  for (Wait &wait : waits_) {
    for (int slot = kEarly; slot <= kLate; slot++) {
      // A slot is filled once, by the first step at or after its due time. For a wait begun at
      // 5000000 the slots fall due at 5100000, 6000000 and 6900000, and a slot still empty after
      // 6950000 is an error.
      if (wait.stat[slot] || now_us < wait.began_us + kWaitSampleUs[slot]) {
        continue;
      }
      if (now_us > wait.began_us + kLatestSampleUs) {
        throw std::runtime_error(std::string("sampling fell behind ") +
                                 kPoller);
      }
      wait.stat[slot] = sample(pid_, kPoller);
      // The actual time is kept, not the due time, because wait_cpu_us_per_10s() divides by the
      // real distance between samples.
      wait.sampled_us[slot] = now_us;
    }
  }
}

void PollerRun::finish() {
  // The memory has to be read before the signal, since the process may be gone right after it. The
  // signal goes to the poller itself, and stopping_ lets step() take the coming exit as the
  // regular end.
  peak_kb_ = peak_kb(*pid_, kPoller);
  kill(*pid_, SIGINT);
  stopping_ = true;
}

// From the middle of the first cycle's wait to that of the last.
double PollerRun::per_exchange(int64_t SchedStat::*figure) const {
  // Middle to middle spans cycles_ - 1 whole cycles: with 11 cycles, 10 * 3 = 30 exchanges. At
  // least two cycles are needed, or the divisor is zero.
  return per_event(figure, *waits_.front().stat[kMiddle],
                   *waits_[static_cast<std::size_t>(cycles_) - 1].stat[kMiddle],
                   (cycles_ - 1) * kExchangesPerCycle);
}

double PollerRun::cpu_us_per_exchange() const {
  return per_exchange(&SchedStat::cpu_ns) / 1000.0;
}

double PollerRun::wakeups_per_exchange() const {
  return per_exchange(&SchedStat::runs);
}

double PollerRun::wait_cpu_us_per_10s() const {
  double cpu_us = 0;
  double window_us = 0;
  // Adds up the early-to-late stretches of all counted waits before dividing, so longer stretches
  // weigh more. Eleven stretches of 1.8 s make 19.8 s; 99 us of processor time in them is reported
  // as 50 us per 10 s.
  for (std::size_t i = 0; i < static_cast<std::size_t>(cycles_); i++) {
    const Wait &wait = waits_[i];
    cpu_us += static_cast<double>(wait.stat[kLate]->cpu_ns -
                                  wait.stat[kEarly]->cpu_ns) /
              1000.0;
    window_us +=
        static_cast<double>(wait.sampled_us[kLate] - wait.sampled_us[kEarly]);
  }
  return cpu_us * kIdleWindowUs / window_us;
}

std::vector<Turnaround> PollerRun::turnarounds() const {
  // The qualifier is needed because the member function hides the free function of the same name.
  return bench::turnarounds(sim_->log().frames());
}

// The terminal's path is taken from the member sim_, which is initialised before process_; the
// parameter has been moved from by then.
MasterRun::MasterRun(std::unique_ptr<SimProbe> sim, const std::string &master,
                     int64_t window_us, const std::string &dir,
                     const std::string &name)
    : sim_(std::move(sim)),
      window_us_(window_us),
      files_(dir + "/" + name),
      process_(start({master, sim_->pty(), "1", "0", kMasterReads}, files_)) {}

bool MasterRun::step(int64_t now_us) {
  if (const std::optional<int> status = process_.poll_exit()) {
    if (!last_) {
      ended_early(kMaster, *status, files_);
    }
    // The log is read once, after the master has ended, since nothing before that depends on its
    // frames.
    sim_->log().update();
    return true;
  }
  if (last_) {
    return false;
  }
  // The master is started directly, so the child's own pid is the one to sample.
  const std::optional<pid_t> pid = process_.pid();
  // The first step only sets the start time. With a window of 20 s, the first sample is due 1 s
  // later and the last one 20 s after the first was really taken.
  if (!started_us_) {
    started_us_ = now_us;
  } else if (!first_ && now_us >= *started_us_ + kMasterSettleUs) {
    first_ = sample(pid, kMaster);
    first_us_ = now_us;
  } else if (first_ && now_us >= first_us_ + window_us_) {
    last_ = sample(pid, kMaster);
    last_us_ = now_us;
    peak_kb_ = peak_kb(*pid, kMaster);
    process_.signal(SIGTERM);
  }
  return false;
}

int64_t MasterRun::transactions() const {
  int64_t count = 0;
  for (const LogFrame &frame : sim_->log().frames()) {
    // Adds 1 for a request stamped from the first sample up to, but not including, the last.
    count += is_request(frame) && frame.time_us >= first_us_ &&
             frame.time_us < last_us_;
  }
  return count;
}

double MasterRun::cpu_us_per_transaction() const {
  return per_event(&SchedStat::cpu_ns, *first_, *last_,
                   static_cast<double>(transactions())) /
         1000.0;
}

double MasterRun::wakeups_per_transaction() const {
  return per_event(&SchedStat::runs, *first_, *last_,
                   static_cast<double>(transactions()));
}

std::vector<Turnaround> MasterRun::turnarounds() const {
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
  // The output file is read again on each step until the text appears, and only once the process
  // has been found, so the samples below have a pid.
  if (!settled_us_ && pid_ &&
      read_text(files_ + ".out").find(settled_text_) != std::string::npos) {
    settled_us_ = now_us;
  }
  if (settled_us_ && !first_ns_ && now_us >= *settled_us_ + kIdleSettleUs) {
    first_ns_ = sample_cpu(pid_, program_);
    // From here on settled_us_ holds the time of the first sample, so the settling time is not
    // counted in the window.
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
  // Scales to exactly ten seconds, as the last step comes somewhat late: 20010 ns over 10005000 us
  // gives 20 us.
  return static_cast<double>(*last_ns_ - *first_ns_) / 1000.0 * kIdleWindowUs /
         window_us_;
}

}  // namespace kelmor::bench
