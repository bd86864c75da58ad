/*
 * Runs a function in a forked child and collects its standard output through a pipe. Text moves
 * into output_ only while the parent reads, which both waits do, so what arrives during one is
 * there for the next. Once wait_exit has reaped the child, the destructor no longer signals its
 * pid, which the system may have reused.
 */
#include "child_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

#include "proc_info.h"

namespace kelmor::test {

Child::Child(const std::function<int()> &body) {
  int fds[2];
  if (pipe(fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  // Text still buffered would be copied by fork and could be written twice.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    setvbuf(stdout, nullptr, _IONBF, 0);
    const int status = body();
    std::fflush(nullptr);
    // Skips the exit handlers and static destructors inherited from the parent.
    _exit(status);
  }
  // While the parent held this end open, its reads would never see the end of the output.
  close(fds[1]);
  out_ = fds[0];
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) {
    close(out_);
  }
}

int append_available(int fd, std::chrono::milliseconds wait,
                     std::string &output) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) {
    return 0;
  }
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  // Zero bytes means the end of the output, reported as -1 like an error; a time-out gives 0.
  if (n <= 0) {
    return -1;
  }
  output.append(buf, static_cast<std::size_t>(n));
  return 1;
}

bool Child::read_some(std::chrono::milliseconds wait) {
  return append_available(out_, wait, output_) > 0;
}

const std::string &Child::wait_for_output(const std::string &text,
                                          std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    if (!read_some(left)) {
      // At the end of the output reads return at once, and without a pause this loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return output_;
}

int Child::wait_exit(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Output written just before the exit may still be in the pipe.
      while (read_some(std::chrono::milliseconds(0))) {
      }
      return status;
    }
    // Emptying the pipe while waiting keeps a child that writes a lot from blocking and never
    // exiting.
    read_some(std::chrono::milliseconds(10));
  }
  return -1;
}

char Child::state() const {
  const std::string all = read_text("/proc/" + std::to_string(pid_) + "/stat");
  // The state follows the command name, which is in parentheses.
  const auto close_paren = all.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < all.size()
             ? all[close_paren + 2]
             : '?';
}

}  // namespace kelmor::test
