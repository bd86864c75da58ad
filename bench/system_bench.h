// kelmor-poll as a whole process on the simulated bus, beside a libmodbus
// master and mbpoll on the same kind of bus.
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
  std::string mbpoll = "mbpoll";
  int runs = 5;     // of each program, all at the same time
  int cycles = 10;  // polling cycles per run
  int reads = 200;  // register reads per libmodbus run
};

// Runs everything; throws std::runtime_error (keeping its files for a look)
// when a run goes wrong.
std::vector<Row> run_system_benchmarks(const SystemSetup &setup);

}  // namespace kelmor::bench
