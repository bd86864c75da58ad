// Child processes of the benchmark; what /proc tells about a process and
// the simulator's log lines come from tools/lib, shared with the tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proc_info.h"
#include "sim_log_lines.h"

namespace kelmor::bench {

using test::describe_status;
using test::find_named;
using test::monotonic_us;
using test::read_text;
using test::sched_stat;
using test::SchedStat;
using test::status_kb;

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

}  // namespace kelmor::bench
