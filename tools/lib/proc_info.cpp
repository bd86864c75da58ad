/*
 * Each query builds a path under /proc, takes the file's text through read_text and parses it;
 * open_descriptors walks a directory instead. Nothing is cached, so a call shows the process as it
 * is at that moment. For a process that has gone the text is empty, which the parsers turn into
 * -1, an empty list or nullopt.
 */
#include "proc_info.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <sstream>
#include <system_error>

namespace kelmor::test {
namespace {

std::string proc(pid_t pid, const std::string &entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The number after "field:" in a "name: value" listing; -1 if missing.
long field_of(const std::string &text, const std::string &field) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The colon is part of the match, so a field cannot match a longer name that begins with it.
    if (line.rfind(field + ":", 0) == 0) {
      // stol skips the padding and stops at the unit: "VmRSS:   1234 kB" gives 1234.
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace

// Plain reads: a /proc file of a process that is exiting or exec'ing fails
// part-way (ESRCH), which std::ifstream would turn into an exception.
std::string read_text(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buf[4096];
  ssize_t n = 0;
  // Text read before a failure is kept.
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

std::vector<pid_t> children_of(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::istringstream list(read_text(proc(pid, "task/" + id + "/children")));
  return {std::istream_iterator<pid_t>(list), std::istream_iterator<pid_t>()};
}

std::string command_name(pid_t pid) {
  std::string name = read_text(proc(pid, "comm"));
  if (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  return name;
}

std::optional<pid_t> find_named(pid_t root, const std::string &name) {
  if (command_name(root) == name) {
    return root;
  }
  // Depth first: a child's whole subtree is searched before its next sibling.
  for (const pid_t child : children_of(root)) {
    if (const std::optional<pid_t> found = find_named(child, name)) {
      return found;
    }
  }
  return std::nullopt;
}

long status_kb(pid_t pid, const std::string &field) {
  return field_of(read_text(proc(pid, "status")), field);
}

long open_descriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries(proc(pid, "fd"), error);
  if (error) {
    return -1;
  }
  return std::distance(entries, std::filesystem::directory_iterator());
}

long write_calls(pid_t pid) {
  return field_of(read_text(proc(pid, "io")), "syscw");
}

std::optional<SchedStat> sched_stat(pid_t pid) {
  std::istringstream fields(read_text(proc(pid, "schedstat")));
  SchedStat stat;
  int64_t waiting_ns = 0;
  // The waiting time is read only to reach the run count behind it.
  if (fields >> stat.cpu_ns >> waiting_ns >> stat.runs) {
    return stat;
  }
  return std::nullopt;
}

std::string describe_status(int status) {
  std::ostringstream s;
  // -1 is a marker here, tested before the wait macros; a status of 256 gives "exit 1", 9 gives
  // "signal 9".
  if (status == -1) {
    s << "still running";
  } else if (WIFEXITED(status)) {
    s << "exit " << WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s << "signal " << WTERMSIG(status);
  } else {
    s << "status " << status;
  }
  return s.str();
}

}  // namespace kelmor::test
