// CRC16 per byte against a plain bitwise CRC-16/MODBUS, with Google
// Benchmark.
#pragma once

#include <vector>

#include "table.h"

namespace kelmor::bench {

// Runs the CRC benchmarks that Google Benchmark's flags select (after
// benchmark::Initialize) and gives one row per input length.
std::vector<Row> run_crc_benchmarks();

}  // namespace kelmor::bench
