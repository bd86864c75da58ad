// Runs a function in a forked child with its standard output captured, for
// code that never returns or ends the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "proc_info.h"  // describe_status

namespace kelmor::test {

// Appends what fd gives within wait to output: 1 when something came, 0 when
// nothing did, -1 at the end of the input or on a failure.
int append_available(int fd, std::chrono::milliseconds wait,
                     std::string &output);

class Child {
 public:
  // body runs in the child with stdout on a pipe; the child exits with the
  // value body returns (unless body ends the process itself).
  explicit Child(const std::function<int()> &body);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  // Reads stdout until text has appeared or the wait ran out; returns all
  // output read so far.
  const std::string &wait_for_output(
      const std::string &text,
      std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Waits for the child to end, reading the rest of its output; returns the
  // raw wait status, or -1 when it did not end within the wait.
  int wait_exit(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The scheduler state letter from /proc/PID/stat ('S' sleeping, 'R' running).
  char state() const;
  const std::string &output() const { return output_; }

 private:
  bool read_some(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  bool reaped_ = false;
};

}  // namespace kelmor::test
