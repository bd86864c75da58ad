// kelmor-poll in the board sandbox against a simulated probe that corrupts
// answers, follows some with a stray byte and once answers with an exception
// (which costs one read time-out), for some fifty cycles. Afterwards:
// every printed temperature is the one the probe served in that cycle, the
// address walk follows the next-address rule across 252, the poller's
// descriptors and memory stayed as they were after warm-up, and Ctrl-C stops it
// as it would on its first cycle.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "proc_info.h"
#include "target_command.h"

namespace {

using kelmor::e2e::Poller;
using kelmor::e2e::SimLogLine;
using kelmor::e2e::Simulator;
using kelmor::test::describe_status;

constexpr int FIRST_ADDR = 240;
constexpr int CYCLES = 48;
constexpr int WARM_UP_CYCLES = 8;
const std::string STOP_LINE = kelmor::e2e::kStopLine;

int next_addr(int addr) { return addr > 252 ? 1 : addr + 1; }

// The address the probe echoes at the end of cycle n (0-based).
int echoed_after(int cycles) {
  int addr = FIRST_ADDR;
  for (int i = 0; i <= cycles; i++) {
    addr = next_addr(addr);
  }
  return addr;
}

std::string end_of_cycle(int n) {
  return "set addr to " + std::to_string(echoed_after(n)) + "\r\n";
}

struct Cycle {
  int addr = -1;
  std::string temperature;
  int echoed = -1;
};

// The poller's console, cycle by cycle; "set addr error" lines are skipped.
std::vector<Cycle> cycles_of(const std::string &console) {
  std::vector<Cycle> cycles;
  std::istringstream lines(console);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, std::regex(R"(addr= (\d+) \r)"))) {
      cycles.push_back({std::stoi(m[1]), "", -1});
    } else if (!cycles.empty() &&
               std::regex_match(line, m,
                                std::regex(R"(temperature= (\S+) \r)"))) {
      cycles.back().temperature = m[1];
    } else if (!cycles.empty() &&
               std::regex_match(line, m,
                                std::regex(R"(set addr to (\d+)\r)"))) {
      cycles.back().echoed = std::stoi(m[1]);
    }
  }
  return cycles;
}

// The last temperature the probe served with a valid CRC in each cycle, in
// degrees as the poller prints them. A cycle begins with the first address
// query after an address write.
std::vector<std::string> served_temperatures(
    const std::vector<SimLogLine> &log) {
  std::vector<std::string> served;
  bool written = true;
  std::smatch m;
  const std::regex temperature(R"(answer temp (\d+)(.*))");
  const kelmor::test::Bytes query = kelmor::e2e::address_query();
  for (const SimLogLine &line : log) {
    if (line.direction == "rx" && line.bytes == query && written) {
      served.emplace_back();
      written = false;
    } else if (line.what.find("write 0x000F") != std::string::npos) {
      written = true;
    } else if (!served.empty() && line.direction == "tx" &&
               std::regex_search(line.what, m, temperature) &&
               m[2].str().find("corrupt") == std::string::npos) {
      char degrees[32];
      std::snprintf(degrees, sizeof degrees, "%.1f",
                    static_cast<double>(kelmor::test::probe_degrees(
                        static_cast<uint16_t>(std::stoi(m[1])))));
      served.back() = degrees;
    }
  }
  return served;
}

long count_of(const std::string &text, const std::string &what) {
  long n = 0;
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

struct Footprint {
  long descriptors;
  long anon_kb;
  long rss_kb;
  long hwm_kb;
};

// In a cross build the process is qemu-user, whose own heap (the host's
// "[heap]" mapping; the program's brk heap lies in the guest's mappings) grows
// when it first translates a path that runs rarely (an exception answer, say);
// that memory is the emulator's, not the program's, and is left out.
long emulator_heap_kb(pid_t pid) {
  if (kelmor::test::target_emulator().empty()) {
    return 0;
  }
  std::istringstream smaps(
      kelmor::test::read_text("/proc/" + std::to_string(pid) + "/smaps"));
  bool in_heap = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find(" [heap]") != std::string::npos) {
      in_heap = true;
    } else if (in_heap && line.rfind("Anonymous:", 0) == 0) {
      return std::stol(line.substr(sizeof "Anonymous:" - 1));
    }
  }
  return 0;
}

Footprint footprint(pid_t pid) {
  const long emulator_kb = emulator_heap_kb(pid);
  return {kelmor::test::open_descriptors(pid),
          kelmor::test::status_kb(pid, "RssAnon") - emulator_kb,
          kelmor::test::status_kb(pid, "VmRSS") - emulator_kb,
          kelmor::test::status_kb(pid, "VmHWM") - emulator_kb};
}

bool complete(const Footprint &f) {
  return f.descriptors > 0 && f.anon_kb > 0 && f.rss_kb > 0 && f.hwm_kb > 0;
}

// In a sanitizer build, the fake stacks of ASan's use-after-return check grow
// whenever a new call path first runs (a read time-out, say); that memory is
// the sanitizer's, not the program's, so the poller runs without them.
void keep_sanitizer_memory_still() {
  const char *options = std::getenv("ASAN_OPTIONS");
  const std::string kept = options != nullptr ? options : "";
  setenv("ASAN_OPTIONS", (kept + ":detect_stack_use_after_return=0").c_str(),
         1);
}

class Soak : public kelmor::e2e::SandboxTest {};

TEST_F(Soak, StaysInStepOnAFaultyBusForFiftyCycles) {
  keep_sanitizer_memory_still();
  Simulator sim({"--addr", std::to_string(FIRST_ADDR), "--drift", "--seed",
                 "11", "--corrupt-every", "7", "--stale-every", "5",
                 "--exception-every", "131"});
  Poller poller(kelmor::e2e::Board{sim.pty(), std::nullopt, false});
  const pid_t pid = poller.program_pid();
  ASSERT_GT(pid, 0) << "kelmor-poll did not start";

  poller.wait_for_output(end_of_cycle(WARM_UP_CYCLES - 1),
                         std::chrono::seconds(60));
  const Footprint warm = footprint(pid);
  const std::string &console =
      poller.wait_for_output(end_of_cycle(CYCLES - 1), std::chrono::minutes(3));
  ASSERT_NE(console.find(end_of_cycle(CYCLES - 1)), std::string::npos)
      << "only got:\n"
      << console;
  const Footprint end = footprint(pid);
  ASSERT_TRUE(complete(warm) && complete(end)) << "/proc told too little";

  // Ctrl-C in the two-second wait, as on the first cycle.
  const int status = poller.interrupt();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << describe_status(status);
  const std::string all = poller.output();
  EXPECT_EQ(all.substr(all.size() - STOP_LINE.size()), STOP_LINE);
  EXPECT_EQ(all.substr(0, all.size() - STOP_LINE.size()).back(), '\n');
  EXPECT_EQ(count_of(all, "Handler:Program stop"), 1);
  EXPECT_TRUE(sim.wait_for_hangup()) << "the port was not closed";
  const int sim_status = sim.stop(SIGINT);
  ASSERT_TRUE(WIFEXITED(sim_status) && WEXITSTATUS(sim_status) == 0)
      << describe_status(sim_status);

  const std::vector<Cycle> cycles = cycles_of(all);
  ASSERT_EQ(cycles.size(), static_cast<size_t>(CYCLES));
  int expected_addr = FIRST_ADDR;
  for (size_t i = 0; i < cycles.size(); i++) {
    EXPECT_EQ(cycles[i].addr, expected_addr) << "cycle " << i;
    EXPECT_EQ(cycles[i].echoed, next_addr(cycles[i].addr)) << "cycle " << i;
    expected_addr = cycles[i].echoed;
  }
  const std::vector<std::string> served = served_temperatures(sim.log());
  // The interrupt came in the wait after the last cycle: no query after it.
  ASSERT_EQ(served.size(), cycles.size());
  for (size_t i = 0; i < cycles.size(); i++) {
    EXPECT_EQ(cycles[i].temperature, served[i]) << "cycle " << i;
  }

  EXPECT_EQ(end.descriptors, warm.descriptors);
  EXPECT_LE(end.anon_kb, warm.anon_kb);
  EXPECT_LE(end.hwm_kb, warm.hwm_kb);
  std::cout << "footprint after warm-up / at the end: descriptors "
            << warm.descriptors << "/" << end.descriptors << ", RssAnon "
            << warm.anon_kb << "/" << end.anon_kb << " kB, VmRSS "
            << warm.rss_kb << "/" << end.rss_kb << " kB, VmHWM " << warm.hwm_kb
            << "/" << end.hwm_kb << " kB\n";
}

}  // namespace
