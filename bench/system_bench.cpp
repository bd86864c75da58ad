/*
 * Runs several copies of the poller, the master, a halted poller and a sleeping program side by
 * side, and turns their measurements into table rows. All programs are started first, then one
 * loop steps every run until it is complete, and only then are the figures read. Each polling run
 * has a simulator of its own, so the copies do not share a bus. The files live in a temporary
 * directory that is removed on success and kept when a run fails.
 */
#include "system_bench.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "runs.h"

namespace kelmor::bench {
namespace {

constexpr int64_t kDeadlineUs = 150000000;
constexpr int64_t kStepUs = 5000;
// Written to the issue file given to the halted pollers; their output has to contain kHaltText
// before their idle window can open.
constexpr const char *kOtherBoardIssue = "Debian GNU/Linux 12 \\n \\l\n";
constexpr const char *kHaltText = "unrecognized";
// One polling cycle: three exchanges of about 20 ms and the 2000 ms wait.
constexpr int kCycleMs = 2060;

// Owns the runs, and through them the child processes; destroying it ends those still running.
struct Runs {
  std::vector<std::unique_ptr<PollerRun>> kelmor;
  std::vector<std::unique_ptr<MasterRun>> master;
  std::vector<std::unique_ptr<IdleRun>> halt;
  std::vector<std::unique_ptr<IdleRun>> sleeper;
};

// Puts the sandbox first and the poller after "--": the options --tty and a path become sandbox,
// --tty, path, --, poller.
std::vector<std::string> sandboxed(const SystemSetup &setup,
                                   std::vector<std::string> options) {
  options.insert(options.begin(), setup.sandbox);
  options.insert(options.end(), {"--", setup.poller});
  return options;
}

// For 20 seconds, 20000 / 2060 gives 9, and 2 more make 11 cycles. The 10 cycles between the first
// and the last sample then last about 20.6 s, so rounding down never leaves the measured stretch
// short.
void start_runs(const SystemSetup &setup, const std::string &dir,
                const std::string &issue, Runs &runs) {
  // The account is read in the first and the last wait: cycles - 1 cycles
  // between them.
  const int cycles = setup.seconds * 1000 / kCycleMs + 2;
  for (int i = 0; i < setup.runs; i++) {
    const std::string n = std::to_string(i);
    auto sim = std::make_unique<SimProbe>(setup.sim, dir, "kelmor-sim" + n);
    // The path has to be copied out before sim is moved into the run.
    const std::vector<std::string> poller =
        sandboxed(setup, {"--tty", sim->pty()});
    runs.kelmor.push_back(std::make_unique<PollerRun>(
        std::move(sim), poller, cycles, dir, "kelmor-poll" + n));

    sim = std::make_unique<SimProbe>(setup.sim, dir, "master-sim" + n);
    // The seconds are widened before the multiplication, which would overflow a 32-bit int from
    // 2148 seconds on.
    runs.master.push_back(std::make_unique<MasterRun>(
        std::move(sim), setup.master, int64_t{setup.seconds} * 1000000, dir,
        "master" + n));

    // The halt comes before the port is opened.
    runs.halt.push_back(std::make_unique<IdleRun>(
        sandboxed(setup, {"--no-tty", "--issue", issue}), "kelmor-poll",
        kHaltText, dir, "halt" + n));
    // The sleep has to outlast its ten-second window and the time before it, because an exit
    // before the last sample counts as a failure.
    runs.sleeper.push_back(
        std::make_unique<IdleRun>(std::vector<std::string>{"sleep", "60"},
                                  "sleep", "", dir, "sleep" + n));
  }
}

// Gathers runs of different types as plain Run pointers. They own nothing, so the Runs object has
// to outlive the list.
template <typename T>
void collect(std::vector<std::unique_ptr<T>> &from, std::vector<Run *> &into) {
  for (auto &run : from) {
    into.push_back(run.get());
  }
}

void step_all(Runs &runs) {
  std::vector<Run *> pending;
  collect(runs.kelmor, pending);
  collect(runs.master, pending);
  collect(runs.halt, pending);
  collect(runs.sleeper, pending);
  // The time limit covers the stepping only; starting the simulators has its own.
  const int64_t deadline = monotonic_us() + kDeadlineUs;
  while (!pending.empty()) {
    // All runs of one pass get the same time, and it is read afresh for each pass.
    const int64_t now = monotonic_us();
    if (now > deadline) {
      throw std::runtime_error("the runs did not end in time");
    }
    std::vector<Run *> still;
    for (Run *run : pending) {
      if (!run->step(now)) {
        still.push_back(run);
      }
    }
    pending.swap(still);
    // The pause has to stay well below 50 ms, the distance between the late sample's due time and
    // the moment PollerRun gives up on it.
    sleep_us(kStepUs);
  }
}

// kelmor-poll's fixed wait before every request: one Modbus RTU frame gap of
// silence, in which late bytes arrive before it discards its input. Its
// other fixed wait, the turn-round after the request, lies between request
// and answer, where the wire-timed answer hides it.
constexpr double kFrameGapUs = 4000;

// Time from an answer to the next request, less fixed_wait_us.
template <typename T>
Summary gap(const std::vector<std::unique_ptr<T>> &runs, Request answered,
            Request next, double fixed_wait_us) {
  // Pools the matching turns of all runs, so the spread is that of single turns and not of
  // averages per run. An answer followed 4300 us later by a request counts as 300 us when 4000 us
  // are taken off.
  std::vector<double> samples;
  for (const auto &run : runs) {
    for (const Turnaround &t : run->turnarounds()) {
      if (t.answered == answered && t.next == next) {
        samples.push_back(t.us - fixed_wait_us);
      }
    }
  }
  return summarize(samples, SpreadKind::iqr);
}

// Takes one value from each run through a member function pointer, so the spread shows how far
// whole runs differ.
template <typename T>
Summary of_runs(const std::vector<std::unique_ptr<T>> &runs,
                double (T::*figure)() const) {
  std::vector<double> values;
  for (const auto &run : runs) {
    values.push_back(((*run).*figure)());
  }
  return summarize(values, SpreadKind::range);
}

std::vector<Row> rows(const Runs &runs) {
  // Both summaries stand in two rows each, so they are computed once.
  const Summary master_gap =
      gap(runs.master, Request::temperature_read, Request::temperature_read, 0);
  const std::string master_gap_name = "libmodbus answer -> request";
  const Summary idle = of_runs(runs.sleeper, &IdleRun::cpu_us);
  return {
      {"overhead: address answer -> temperature request, less the 4 ms gap",
       "us",
       gap(runs.kelmor, Request::address_query, Request::temperature_read,
           kFrameGapUs),
       master_gap_name, master_gap},
      {"overhead: temperature answer -> address write, less the 4 ms gap", "us",
       gap(runs.kelmor, Request::temperature_read, Request::address_write,
           kFrameGapUs),
       master_gap_name, master_gap},
      {"processor time per exchange", "us",
       of_runs(runs.kelmor, &PollerRun::cpu_us_per_exchange),
       "libmodbus, per transaction",
       of_runs(runs.master, &MasterRun::cpu_us_per_transaction)},
      {"wake-ups per exchange", "",
       of_runs(runs.kelmor, &PollerRun::wakeups_per_exchange),
       "libmodbus, per transaction",
       of_runs(runs.master, &MasterRun::wakeups_per_transaction)},
      {"peak resident memory (VmHWM)", "kB",
       of_runs(runs.kelmor, &PollerRun::peak_memory_kb), "libmodbus master",
       of_runs(runs.master, &MasterRun::peak_memory_kb)},
      {"processor time in 10 s of the 2-s wait", "us",
       of_runs(runs.kelmor, &PollerRun::wait_cpu_us_per_10s), "sleep(1)", idle},
      {"processor time in 10 s of the board halt", "us",
       of_runs(runs.halt, &IdleRun::cpu_us), "sleep(1)", idle},
  };
}

}  // namespace

std::vector<Row> run_system_benchmarks(const SystemSetup &setup) {
  // mkdtemp writes the chosen name over the X's, which is why this is an array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/kelmor-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory");
  }
  const std::string dir = pattern;
  const std::string issue = dir + "/issue";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // program reads it.
  std::ofstream(issue) << kOtherBoardIssue;
  std::vector<Row> table;
  try {
    // Declared inside the try block so that the children are ended before the directory is
    // removed, or before the error is passed on.
    Runs runs;
    start_runs(setup, dir, issue, runs);
    step_all(runs);
    table = rows(runs);
  } catch (const std::runtime_error &error) {
    // A failed fork comes here too, since std::system_error is a std::runtime_error.
    throw std::runtime_error(std::string(error.what()) +
                             "\n(the runs' files are kept in " + dir + ")");
  }
  std::filesystem::remove_all(dir);
  return table;
}

}  // namespace kelmor::bench
