// kelmor-poll as a whole process on the simulated bus, beside a libmodbus
// master on the same kind of bus, in the same stretch of time.
#pragma once

#include <string>
#include <vector>

#include "table.h"

namespace kelmor::bench {

struct SystemSetup {
  std::string sim;      // kelmor-sim
  std::string poller;   // kelmor-poll
  std::string sandbox;  // board-sandbox
  std::string master;   // kelmor-bench-modbus-master
  int runs = 5;         // of each program, all at the same time
  int seconds = 20;     // measured stretch of each polling run
};

// Runs everything; throws std::runtime_error (keeping its files for a look)
// when a run goes wrong.
std::vector<Row> run_system_benchmarks(const SystemSetup &setup);

}  // namespace kelmor::bench
