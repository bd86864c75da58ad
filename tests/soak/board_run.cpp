/*
 * Starts the simulator and sandboxed programs as child processes and reads facts about running
 * processes from /proc. The simulator's constructor yields the pty name that in_sandbox takes as
 * its tty; poller_below then finds the poller under the sandbox's pid, and the /proc readers work
 * on the pid it returns. They keep no state: each call reads afresh, and text that is empty or
 * lacks the wanted field becomes -1.
 */
#include "board_run.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "target_command.h"

namespace kelmor::soak {
namespace {

std::string read_all(const std::string &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The parent's pid and the command name from /proc/PID/stat.
bool stat_of(pid_t pid, pid_t &parent, std::string &comm) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  // The name may itself hold spaces or parentheses, so it ends at the last ')': "42 (a) b) S 7"
  // gives "a) b", and the state and parent follow two characters on.
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) {
    return false;
  }
  comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  rest >> state >> parent;
  return true;
}

// Climbs from parent to parent, so root itself does not count as its own descendant. The climb
// ends without a match at init, at a process that has gone, or after 16 levels.
bool descends_from(pid_t pid, pid_t root) {
  for (int depth = 0; depth < 16 && pid > 1; depth++) {
    pid_t parent = 0;
    std::string comm;
    if (!stat_of(pid, parent, comm)) {
      return false;
    }
    if (parent == root) {
      return true;
    }
    pid = parent;
  }
  return false;
}

pid_t find_poller(pid_t root) {
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    pid_t parent = 0;
    std::string comm;
    // The name fits the kernel's limit of 15 characters, so it is not cut short in stat.
    if (stat_of(pid, parent, comm) && comm == "kelmor-poll" &&
        descends_from(pid, root)) {
      return pid;
    }
  }
  return -1;
}

long field_of(const std::string &text, const std::string &field) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon keeps a longer field name from matching. stol then skips the blanks and stops
    // before the unit: "VmRSS:  1234 kB" gives 1234.
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace

void open_to_all(const TempDir &dir) {
  std::filesystem::permissions(dir.path(""), std::filesystem::perms::all);
}

Sim::Sim(const std::vector<std::string> &options, const std::string &log_path) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"--log", log_path});
  const std::vector<std::string> command =
      test::target_command(sim_path(), args);
  child_ = std::make_unique<test::Child>([command] {
    test::exec_command(command);
    return 127;
  });
  const std::string &out = child_->wait_for_output("\n");
  // wait_for_output also returns when its time runs out, so the newline has to be checked again.
  if (out.find('\n') == std::string::npos) {
    throw std::runtime_error("kelmor-sim did not print its pty");
  }
  pty_ = out.substr(0, out.find('\n'));
}

int Sim::stop(int signal) {
  kill(child_->pid(), signal);
  return child_->wait_exit();
}

std::unique_ptr<test::Child> in_sandbox(
    const std::string &tty, const std::vector<std::string> &command,
    const std::vector<std::string> &sandbox_options) {
  std::vector<std::string> words = {sandbox_path(), "--tty", tty};
  words.insert(words.end(), sandbox_options.begin(), sandbox_options.end());
  words.emplace_back("--");
  words.insert(words.end(), command.begin(), command.end());
  return std::make_unique<test::Child>([words] {
    test::exec_command(words);
    return 127;
  });
}

pid_t poller_below(pid_t root) {
  pid_t pid = -1;
  // The search result is kept in pid as a side effect; after a time-out it is the last search's
  // -1.
  wait_until([&] { return (pid = find_poller(root)) > 0; });
  return pid;
}

long status_kb(pid_t pid, const std::string &field) {
  return field_of(read_all("/proc/" + std::to_string(pid) + "/status"), field);
}

long open_descriptors(pid_t pid) {
  long count = 0;
  // Throws if the process has gone, where the readers built on read_all return -1.
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd")) {
    count++;
  }
  return count;
}

long blocked_syscall(pid_t pid) {
  const std::string text =
      read_all("/proc/" + std::to_string(pid) + "/syscall");
  // The first word is the call's number, and stol stops after it. A process blocked outside a
  // system call has -1 there already.
  return text.empty() || text.rfind("running", 0) == 0 ? -1 : std::stol(text);
}

long write_calls(pid_t pid) {
  return field_of(read_all("/proc/" + std::to_string(pid) + "/io"), "syscw");
}

bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The condition is tried before the deadline, so it runs at least once, even with a wait of
  // zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string poller_path() { return KELMOR_POLL_PATH; }
std::string sim_path() { return KELMOR_SIM_PATH; }
std::string sandbox_path() { return KELMOR_SANDBOX_PATH; }

}  // namespace kelmor::soak
