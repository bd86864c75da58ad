// The whole program on the simulated board: kelmor-sim on a pty, and
// kelmor-poll in the board sandbox against it, each a child of the test with
// its standard output captured; plus what /proc tells about the poller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_process.h"

namespace kelmor::soak {

using test::TempDir;

// Lets other users (the poller run as a normal user) reach dir's files.
void open_to_all(const TempDir &dir);

// kelmor-sim with the given options, logging to log_path.
class Sim {
 public:
  Sim(const std::vector<std::string> &options, const std::string &log_path);
  const std::string &pty() const { return pty_; }
  pid_t pid() const { return child_->pid(); }
  // Ends it with signal (SIGINT: a clean stop) and returns the wait status.
  int stop(int signal);

 private:
  std::unique_ptr<test::Child> child_;
  std::string pty_;
};

// Runs command (its first word a path) in the board sandbox, with "/dev/ttySC1"
// bound to tty and the sandbox's Raspbian "/etc/issue"; sandbox_options go
// before the command (e.g. "--issue", FILE).
std::unique_ptr<test::Child> in_sandbox(
    const std::string &tty, const std::vector<std::string> &command,
    const std::vector<std::string> &sandbox_options = {});

// The kelmor-poll process below the sandbox started as root, once it exists
// (bounded wait); -1 when it did not show up.
pid_t poller_below(pid_t root);

// A value in kB from /proc/PID/status ("VmRSS", "VmHWM", "RssAnon"); -1 if
// missing.
long status_kb(pid_t pid, const std::string &field);
// How many descriptors the process holds open.
long open_descriptors(pid_t pid);
// The number of the system call the process is blocked in, -1 if running.
long blocked_syscall(pid_t pid);
// Write system calls the process made so far (/proc/PID/io syscw).
long write_calls(pid_t pid);

// Waits (bounded) until done() holds; returns whether it did.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds wait = std::chrono::seconds(20));

// Paths of this build's programs.
std::string poller_path();
std::string sim_path();
std::string sandbox_path();

}  // namespace kelmor::soak
