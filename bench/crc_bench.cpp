/*
 * Times CRC16 and a bitwise reference over the same pseudo-random bytes and pairs their results in
 * one row per input length. Each function is registered once per length; the library runs the
 * benchmarks and hands the results to a collector, which files nanoseconds per byte by function
 * name and length. The rows are looked up by those same keys after the run.
 */
#include "crc_bench.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "Crc.h"
#include "modbus_crc.h"

namespace kelmor::bench {
namespace {

// Frame-sized inputs (a request's 6 bytes, a write answer's 8) and long ones.
constexpr int64_t kLengths[] = {6, 8, 256, 4096};
constexpr const char *kOurs = "CRC16";
constexpr const char *kBaseline = "bitwise";

// The textbook CRC-16/MODBUS, one bit at a time. Returned with the bytes in
// CRC16's order (the first byte on the wire in the high half).
uint16_t crc16_bitwise(const uint8_t *bytes, uint16_t count) {
  const uint16_t crc = kelmor::sim::modbus_crc(bytes, count);
  // The shift is done in int and the cast drops the bits above 16: 0x1234 gives 0x123400 | 0x12,
  // cut to 0x3412.
  return static_cast<uint16_t>(crc << 8 | crc >> 8);
}

std::vector<uint8_t> random_bytes(std::size_t count) {
  // The fixed seed makes equal counts give equal bytes, so both functions are timed on the same
  // input.
  std::mt19937 generator(20240601U);
  std::uniform_int_distribution<int> byte(0, 0xFF);
  std::vector<uint8_t> bytes(count);
  for (uint8_t &value : bytes) {
    value = static_cast<uint8_t>(byte(generator));
  }
  return bytes;
}

template <uint16_t (*Crc)(const uint8_t *, uint16_t)>
void crc_per_byte(benchmark::State &state) {
  const auto count = static_cast<uint16_t>(state.range(0));
  const std::vector<uint8_t> bytes = random_bytes(count);
  // A baseline that computes something else would make the ratio meaningless.
  if (Crc(bytes.data(), count) != crc16_bitwise(bytes.data(), count)) {
    state.SkipWithError("CRC differs from the bitwise CRC-16/MODBUS");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(Crc(bytes.data(), count));
  }
  // Carries the length to ReportRuns, where it divides the time and forms half of the key.
  state.counters["bytes"] = static_cast<double>(count);
}

void register_benchmarks() {
  for (const int64_t length : kLengths) {
    benchmark::RegisterBenchmark(kOurs, crc_per_byte<CRC16>)->Arg(length);
    benchmark::RegisterBenchmark(kBaseline, crc_per_byte<crc16_bitwise>)
        ->Arg(length);
  }
}

// Keeps every repetition's nanoseconds per byte, by function and length.
class Collector : public benchmark::BenchmarkReporter {
 public:
  using Key = std::pair<std::string, int64_t>;

  bool ReportContext(const Context & /*context*/) override { return true; }

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // With repetitions the library also reports aggregates such as the mean, which are not
      // samples.
      if (run.run_type != Run::RT_Iteration) {
        continue;
      }
      // A skipped run returned before setting the counter, so at() below would throw for it.
      if (run.error_occurred) {
        GetErrorStream() << run.benchmark_name() << ": " << run.error_message
                         << '\n';
        continue;
      }
      const auto bytes = static_cast<int64_t>(run.counters.at("bytes").value);
      // The adjusted time is per iteration in the run's own unit: 2 us becomes 2 * 1e9 / 1e6 =
      // 2000 ns.
      const double ns =
          run.GetAdjustedRealTime() *
          benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
          benchmark::GetTimeUnitMultiplier(run.time_unit);
      samples_[{run.run_name.function_name, bytes}].push_back(
          ns / static_cast<double>(bytes));
    }
  }

  Summary summary(const char *function, int64_t length) const {
    // A benchmark that was filtered out or failed has no entry, and summarize gets an empty
    // vector.
    const auto found = samples_.find({function, length});
    return summarize(
        found == samples_.end() ? std::vector<double>{} : found->second,
        SpreadKind::range);
  }

 private:
  std::map<Key, std::vector<double>> samples_;
};

}  // namespace

std::vector<Row> run_crc_benchmarks() {
  register_benchmarks();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::vector<Row> rows;
  for (const int64_t length : kLengths) {
    rows.push_back(Row{"CRC16 over " + std::to_string(length) + " bytes",
                       "ns/byte", collector.summary(kOurs, length),
                       "bitwise CRC-16/MODBUS",
                       collector.summary(kBaseline, length)});
  }
  return rows;
}

}  // namespace kelmor::bench
