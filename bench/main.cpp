// kelmor-bench: measures what kelmor-poll costs beside general Modbus tools
// and prints one table.
#include <benchmark/benchmark.h>

#include <iostream>
#include <string>
#include <vector>

#include "crc_bench.h"
#include "table.h"

namespace {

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
  std::vector<char *> args = with_default_flags(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 2;
  }
  const std::vector<Row> rows = run_crc_benchmarks();
  print_table(std::cout, rows);
  return 0;
}
