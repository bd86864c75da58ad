// What /proc tells about a running process: its children, its name, its
// memory, descriptors, writes and processor time; and how a process ended.
// Shared by the tests and the benchmark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {

// A whole file's text; empty when it cannot be read.
std::string read_text(const std::string &path);
// The children of the process (of its main thread).
std::vector<pid_t> children_of(pid_t pid);
// Its command name, without the newline.
std::string command_name(pid_t pid);
// root itself or the first process below it named name.
std::optional<pid_t> find_named(pid_t root, const std::string &name);
// A value in kB from /proc/PID/status ("VmRSS", "VmHWM", "RssAnon"); -1 if
// missing.
long status_kb(pid_t pid, const std::string &field);
// How many descriptors the process holds open; -1 if it cannot be told.
long open_descriptors(pid_t pid);
// Write system calls the process made so far (syscw); -1 if unreadable.
long write_calls(pid_t pid);
// The scheduler's own account (/proc/PID/schedstat): processor time (user
// and system) used so far in nanoseconds, and how often the process was put
// on a processor (each wake-up counts once).
struct SchedStat {
  int64_t cpu_ns = 0;
  int64_t runs = 0;
};
std::optional<SchedStat> sched_stat(pid_t pid);

// Describes a wait status, for messages.
std::string describe_status(int status);

}  // namespace kelmor::test
