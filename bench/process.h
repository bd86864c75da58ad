// Child processes of the benchmark and what /proc tells about any process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::bench {

int64_t monotonic_us();
void sleep_us(int64_t us);

// A started program. Its standard output and error go to files; the
// destructor ends it with SIGKILL if it still runs.
class Process {
 public:
  Process(const std::vector<std::string> &argv, const std::string &out_path,
          const std::string &err_path);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The wait status once the process has ended, without waiting.
  std::optional<int> poll_exit();
  // Waits up to timeout_us; the wait status, or nothing on time-out.
  std::optional<int> wait_exit(int64_t timeout_us);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Processor time (user and system) a process has used, in nanoseconds, from
// the scheduler's own account (/proc/PID/schedstat).
std::optional<int64_t> cpu_ns(pid_t pid);
// Peak resident set (VmHWM) in kB.
std::optional<int64_t> peak_rss_kb(pid_t pid);
// A process below root (at any depth) running the program named comm.
std::optional<pid_t> find_descendant(pid_t root, const std::string &comm);

std::string read_file(const std::string &path);
std::string describe_status(int status);

}  // namespace kelmor::bench
