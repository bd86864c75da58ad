// kelmor-bench: measures what kelmor-poll costs beside a libmodbus master on
// the same simulated bus and prints one table:
//   kelmor-bench --sim PATH --poller PATH --sandbox PATH --master PATH
//                [--runs N] [--seconds N]
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "system_bench.h"
#include "table.h"

namespace {

using kelmor::bench::SystemSetup;

int positive(const std::string &name, const std::string &text) {
  const int value = std::stoi(text);
  if (value < 1) {
    throw std::invalid_argument(name + " must be at least 1");
  }
  return value;
}

SystemSetup parse(int argc, char **argv) {
  SystemSetup s;
  const std::map<std::string, std::string *> paths{{"--sim", &s.sim},
                                                   {"--poller", &s.poller},
                                                   {"--sandbox", &s.sandbox},
                                                   {"--master", &s.master}};
  const std::map<std::string, int *> counts{{"--runs", &s.runs},
                                            {"--seconds", &s.seconds}};
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      throw std::invalid_argument(arg + " needs a value");
    }
    if (paths.count(arg) != 0) {
      *paths.at(arg) = argv[++i];
    } else if (counts.count(arg) != 0) {
      *counts.at(arg) = positive(arg, argv[++i]);
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (s.sim.empty() || s.poller.empty() || s.sandbox.empty() ||
      s.master.empty()) {
    throw std::invalid_argument(
        "needs --sim, --poller, --sandbox and --master");
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  SystemSetup setup;
  try {
    setup = parse(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "kelmor-bench: " << error.what() << '\n';
    return 2;
  }
  try {
    kelmor::bench::print_table(std::cout,
                               kelmor::bench::run_system_benchmarks(setup));
  } catch (const std::exception &error) {
    std::cerr << "kelmor-bench: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
