/*
 * Starts programs with fork and exec and follows them by polling, so that one caller can watch
 * several children at once. The wait status is kept from the first successful waitpid; from then
 * on the child is neither waited for nor signalled. The timed wait and the destructor both rest on
 * that same poll.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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
  // A failed open or dup2 ends the child with 127, as a failed exec does below, so the parent sees
  // either as an early exit.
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
  // _exit skips the exit handlers and stdio buffers inherited from the parent.
  _exit(127);
}

}  // namespace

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
  // The pid of a reaped child may already belong to another process.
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
  // Polls at least once, even with a time-out of 0.
  while (!poll_exit() && monotonic_us() < deadline) {
    sleep_us(kPollStepUs);
  }
  return status_;
}

}  // namespace kelmor::bench
