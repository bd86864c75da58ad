// A kelmor-sim process for tests: started with its own temporary folder and
// log file, talked to through its pty like a Modbus master on the bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "modbus_frames.h"
#include "temp_dir.h"

namespace kelmor::test {

// Parses "01 03 00 00" into bytes.
Bytes hex(const std::string &text);

// The temperature read at unit 1, and the default probe's answer (735).
const Bytes kTempRead = hex("01 03 00 00 00 01 84 0A");
const Bytes kTempAnswer = hex("01 03 02 02 DF F8 BC");

// How long characters of 10 bits (8N1) take at 9600 baud: 1041.7 us each.
constexpr int64_t wire_us(double characters) {
  return static_cast<int64_t>(characters * 10 * 1000000 / 9600);
}

// Where a simulator started by a test keeps its log and its pin socket, in
// the test's folder.
inline std::string sim_log_path(const TempDir &dir) {
  return dir.path("sim.log");
}
inline std::string pin_socket_path(const TempDir &dir) {
  return dir.path("pins");
}
// kelmor-sim's arguments: args, the log into dir and, with pin_reports, the
// pin socket there.
std::vector<std::string> sim_args(const TempDir &dir,
                                  std::vector<std::string> args,
                                  bool pin_reports);

class SimProcess {
 public:
  // Starts kelmor-sim with args plus --log into its own folder (and, with
  // pin_reports, --pins there); waits for the path line and opens the slave
  // raw. Throws when that fails.
  explicit SimProcess(const std::vector<std::string> &args = {},
                      bool pin_reports = false);
  ~SimProcess();
  SimProcess(const SimProcess &) = delete;
  SimProcess &operator=(const SimProcess &) = delete;

  const std::string &pty_path() const { return pty_path_; }
  const TempDir &dir() const { return dir_; }

  void send(const Bytes &request) const;
  // Reports the master's direction pin (BCM 27) at level since time_us, the
  // way the GPIO stand-in does.
  void report_pin(int level, int64_t time_us) const;
  // Reads until count bytes came and then a short while more for stray
  // bytes, or until wait ran out; returns all bytes that came, and when the
  // first came into first_byte_us (CLOCK_MONOTONIC) if asked.
  Bytes receive(std::size_t count,
                std::chrono::milliseconds wait = std::chrono::seconds(5),
                int64_t *first_byte_us = nullptr) const;
  // Sends request, returns what came within the bounded wait.
  Bytes exchange(const Bytes &request, std::size_t count) const;

  void close_port();
  void open_port();

  std::string log() const;
  // Waits until the log holds text; returns the whole log.
  std::string wait_for_log(
      const std::string &text,
      std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
  // Sends signal and returns the wait status (-1: did not end in time).
  int stop(int signal);

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string pty_path_;
  int port_ = -1;
};

// Runs kelmor-sim with args to its end; returns the wait status and what it
// wrote to stdout and stderr.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run_sim(const std::vector<std::string> &args);

// A test name for a command line: its words joined by '_', options without
// their leading dashes, every other character that a name cannot hold made
// '_'; "none" for none ("--addr -1" is "addr__1").
std::string options_name(const std::vector<std::string> &args);

}  // namespace kelmor::test
