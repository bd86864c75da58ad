// kelmor-bench: measures what kelmor-poll costs beside general Modbus tools
// and prints one table.
//
// Without --system only the CRC benchmarks run (Google Benchmark's flags
// apply to them). With --system, kelmor-poll also runs in the board sandbox
// against kelmor-sim, beside a libmodbus master and mbpoll:
//   kelmor-bench --system --sim PATH --poller PATH --sandbox PATH
//                --master PATH [--mbpoll PATH] [--runs N] [--cycles N]
//                [--reads N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "crc_bench.h"
#include "system_bench.h"
#include "table.h"

namespace {

using kelmor::bench::SystemSetup;

struct Options {
  bool system = false;
  SystemSetup setup;
};

int positive(const std::string &name, const std::string &text) {
  const int value = std::stoi(text);
  if (value < 1) {
    throw std::invalid_argument(name + " must be at least 1");
  }
  return value;
}

// Takes this program's options out of argv, leaving Google Benchmark's.
Options take_options(int &argc, char **argv) {
  Options options;
  SystemSetup &s = options.setup;
  const std::map<std::string, std::string *> paths{{"--sim", &s.sim},
                                                   {"--poller", &s.poller},
                                                   {"--sandbox", &s.sandbox},
                                                   {"--master", &s.master},
                                                   {"--mbpoll", &s.mbpoll}};
  const std::map<std::string, int *> counts{
      {"--runs", &s.runs}, {"--cycles", &s.cycles}, {"--reads", &s.reads}};
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--system") {
      options.system = true;
    } else if (paths.count(arg) != 0 && has_value) {
      *paths.at(arg) = argv[++i];
    } else if (counts.count(arg) != 0 && has_value) {
      *counts.at(arg) = positive(arg, argv[++i]);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (options.system && (s.sim.empty() || s.poller.empty() ||
                         s.sandbox.empty() || s.master.empty())) {
    throw std::invalid_argument(
        "--system needs --sim, --poller, --sandbox and --master");
  }
  if (s.cycles < 2) {
    throw std::invalid_argument("--cycles must be at least 2");
  }
  return options;
}

// Google Benchmark's own defaults would take minutes over all inputs.
std::vector<char *> with_default_flags(int argc, char **argv) {
  static std::string repetitions = "--benchmark_repetitions=11";
  static std::string min_time = "--benchmark_min_time=0.05";
  std::vector<char *> args{argv[0], repetitions.data(), min_time.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  args.push_back(nullptr);
  return args;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace kelmor::bench;
  Options options;
  try {
    options = take_options(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "kelmor-bench: " << error.what() << '\n';
    return 2;
  }
  std::vector<char *> args = with_default_flags(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 2;
  }
  std::vector<Row> rows = run_crc_benchmarks();
  if (options.system) {
    try {
      const std::vector<Row> system = run_system_benchmarks(options.setup);
      rows.insert(rows.end(), system.begin(), system.end());
    } catch (const std::exception &error) {
      std::cerr << "kelmor-bench: " << error.what() << '\n';
      return 1;
    }
  }
  print_table(std::cout, rows);
  return 0;
}
