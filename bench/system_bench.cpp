#include "system_bench.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "runs.h"

namespace kelmor::bench {
namespace {

constexpr int64_t kDeadlineUs = 100000000;
constexpr int64_t kStepUs = 5000;
constexpr const char *kOtherBoardIssue = "Debian GNU/Linux 12 \\n \\l\n";
constexpr const char *kHaltText = "unrecognized";
// Address query, temperature read, address write.
constexpr int kKelmorExchanges = 3;

struct Runs {
  std::vector<std::unique_ptr<PollingRun>> kelmor;
  std::vector<std::unique_ptr<PollingRun>> mbpoll;
  std::vector<std::unique_ptr<MasterRun>> master;
  std::vector<std::unique_ptr<IdleRun>> halt;
  std::vector<std::unique_ptr<IdleRun>> sleeper;
};

std::vector<std::string> sandboxed(const SystemSetup &setup,
                                   std::vector<std::string> options) {
  options.insert(options.begin(), setup.sandbox);
  options.insert(options.end(), {"--", setup.poller});
  return options;
}

void start_runs(const SystemSetup &setup, const std::string &dir,
                const std::string &issue, Runs &runs) {
  for (int i = 0; i < setup.runs; i++) {
    const std::string n = std::to_string(i);
    auto sim = std::make_unique<SimProbe>(setup.sim, dir, "kelmor-sim" + n);
    const PollingRun::Setup kelmor{sandboxed(setup, {"--tty", sim->pty()}),
                                   "kelmor-poll", Request::address_write,
                                   kKelmorExchanges, setup.cycles};
    runs.kelmor.push_back(std::make_unique<PollingRun>(std::move(sim), kelmor,
                                                       dir, "kelmor-poll" + n));

    sim = std::make_unique<SimProbe>(setup.sim, dir, "mbpoll-sim" + n);
    const PollingRun::Setup mbpoll{
        {setup.mbpoll, "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-t",
         "4", "-r", "1", "-c", "1", "-l", "2000", sim->pty()},
        "mbpoll",
        Request::temperature_read,
        1,
        setup.cycles};
    runs.mbpoll.push_back(std::make_unique<PollingRun>(std::move(sim), mbpoll,
                                                       dir, "mbpoll" + n));

    sim = std::make_unique<SimProbe>(setup.sim, dir, "master-sim" + n);
    runs.master.push_back(std::make_unique<MasterRun>(
        std::move(sim), setup.master, setup.reads, dir, "master" + n));

    // The halt comes before the port is opened.
    runs.halt.push_back(std::make_unique<IdleRun>(
        sandboxed(setup, {"--no-tty", "--issue", issue}), "kelmor-poll",
        kHaltText, dir, "halt" + n));
    runs.sleeper.push_back(
        std::make_unique<IdleRun>(std::vector<std::string>{"sleep", "60"},
                                  "sleep", "", dir, "sleep" + n));
  }
}

template <typename T>
void collect(std::vector<std::unique_ptr<T>> &from, std::vector<Run *> &into) {
  for (auto &run : from) {
    into.push_back(run.get());
  }
}

void step_all(Runs &runs) {
  std::vector<Run *> pending;
  collect(runs.kelmor, pending);
  collect(runs.mbpoll, pending);
  collect(runs.master, pending);
  collect(runs.halt, pending);
  collect(runs.sleeper, pending);
  const int64_t deadline = monotonic_us() + kDeadlineUs;
  while (!pending.empty()) {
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
    sleep_us(kStepUs);
  }
}

template <typename T>
Summary per_run(const std::vector<std::unique_ptr<T>> &runs,
                const std::function<double(const T &)> &figure) {
  std::vector<double> values;
  for (const auto &run : runs) {
    values.push_back(figure(*run));
  }
  return summarize(values, SpreadKind::range);
}

// kelmor-poll's fixed wait before every request: one Modbus RTU frame gap of
// silence, in which late bytes arrive before it discards its input.
constexpr double kFrameGapUs = 4000;

// fixed_wait_us is taken off every sample, leaving the program's own time.
template <typename T>
Summary turnaround(const std::vector<std::unique_ptr<T>> &runs,
                   Request answered, Request next, double fixed_wait_us = 0) {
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

// A figure of kelmor-poll's runs beside the same figure of mbpoll's.
Row beside_mbpoll(const Runs &runs, const std::string &figure,
                  const std::string &unit, const std::string &peer,
                  double (PollingRun::*value)() const) {
  const std::function<double(const PollingRun &)> of = value;
  return {figure, unit, per_run(runs.kelmor, of), peer,
          per_run(runs.mbpoll, of)};
}

std::vector<Row> rows(const Runs &runs) {
  const Summary master = turnaround(runs.master, Request::temperature_read,
                                    Request::temperature_read);
  const std::string master_name = "libmodbus read -> read";
  const std::function<double(const IdleRun &)> idle_cpu = &IdleRun::cpu_us;
  return {
      {"turnaround: address answer -> temperature request", "us",
       turnaround(runs.kelmor, Request::address_query,
                  Request::temperature_read),
       master_name, master},
      {"  the same less the 4 ms frame gap", "us",
       turnaround(runs.kelmor, Request::address_query,
                  Request::temperature_read, kFrameGapUs),
       master_name, master},
      {"turnaround: temperature answer -> address write", "us",
       turnaround(runs.kelmor, Request::temperature_read,
                  Request::address_write),
       master_name, master},
      {"  the same less the 4 ms frame gap", "us",
       turnaround(runs.kelmor, Request::temperature_read,
                  Request::address_write, kFrameGapUs),
       master_name, master},
      beside_mbpoll(runs, "processor time per cycle", "us", "mbpoll, per poll",
                    &PollingRun::cpu_us_per_cycle),
      beside_mbpoll(runs, "processor time per exchange (cycle / 3)", "us",
                    "mbpoll, per poll", &PollingRun::cpu_us_per_exchange),
      beside_mbpoll(runs, "peak resident memory (VmHWM)", "kB", "mbpoll",
                    &PollingRun::peak_memory_kb),
      beside_mbpoll(runs, "processor time in 10 s of the 2-s wait", "us",
                    "mbpoll between polls", &PollingRun::wait_cpu_us_per_10s),
      {"processor time in 10 s of the board halt", "us",
       per_run(runs.halt, idle_cpu), "sleep(1)",
       per_run(runs.sleeper, idle_cpu)},
  };
}

}  // namespace

std::vector<Row> run_system_benchmarks(const SystemSetup &setup) {
  char pattern[] = "/tmp/kelmor-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory");
  }
  const std::string dir = pattern;
  const std::string issue = dir + "/issue";
  std::ofstream(issue) << kOtherBoardIssue;
  std::vector<Row> table;
  try {
    Runs runs;
    start_runs(setup, dir, issue, runs);
    step_all(runs);
    table = rows(runs);
  } catch (const std::runtime_error &error) {
    throw std::runtime_error(std::string(error.what()) +
                             "\n(the runs' files are kept in " + dir + ")");
  }
  std::filesystem::remove_all(dir);
  return table;
}

}  // namespace kelmor::bench
