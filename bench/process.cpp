#include "process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

namespace kelmor::bench {
namespace {

constexpr int64_t kPollStepUs = 2000;

[[noreturn]] void exec_child(const std::vector<std::string> &argv,
                             const std::string &out_path,
                             const std::string &err_path) {
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int in = open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
      dup2(err, 2) < 0) {
    _exit(127);
  }
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Parent pid of every process, from the fourth field of /proc/PID/stat.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> parent_of;
  std::error_code ignored;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = read_file("/proc/" + name + "/stat");
    const std::size_t after_comm = stat.rfind(')');
    if (after_comm == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(after_comm + 1));
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent) {
      parent_of[std::stoi(name)] = parent;
    }
  }
  return parent_of;
}

bool descends_from(pid_t pid, pid_t root,
                   const std::map<pid_t, pid_t> &parent_of) {
  for (auto found = parent_of.find(pid); found != parent_of.end();
       found = parent_of.find(found->second)) {
    if (found->second == root) {
      return true;
    }
  }
  return false;
}

}  // namespace

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void sleep_us(int64_t us) {
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

Process::Process(const std::vector<std::string> &argv,
                 const std::string &out_path, const std::string &err_path) {
  pid_ = fork();
  if (pid_ < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid_ == 0) {
    exec_child(argv, out_path, err_path);
  }
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(1000000);
  }
}

void Process::signal(int number) const {
  if (!status_) {
    ::kill(pid_, number);
  }
}

std::optional<int> Process::poll_exit() {
  int status = 0;
  if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
  }
  return status_;
}

std::optional<int> Process::wait_exit(int64_t timeout_us) {
  const int64_t deadline = monotonic_us() + timeout_us;
  while (!poll_exit() && monotonic_us() < deadline) {
    sleep_us(kPollStepUs);
  }
  return status_;
}

std::optional<int64_t> cpu_ns(pid_t pid) {
  std::istringstream fields(
      read_file("/proc/" + std::to_string(pid) + "/schedstat"));
  int64_t on_cpu = 0;
  if (fields >> on_cpu) {
    return on_cpu;
  }
  return std::nullopt;
}

std::optional<int64_t> peak_rss_kb(pid_t pid) {
  std::istringstream lines(
      read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stoll(line.substr(6));
    }
  }
  return std::nullopt;
}

std::optional<pid_t> find_descendant(pid_t root, const std::string &comm) {
  const std::map<pid_t, pid_t> parent_of = parents();
  for (const auto &[pid, parent] : parent_of) {
    if (read_file("/proc/" + std::to_string(pid) + "/comm") == comm + "\n" &&
        descends_from(pid, root, parent_of)) {
      return pid;
    }
  }
  return std::nullopt;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "wait status " + std::to_string(status);
}

}  // namespace kelmor::bench
