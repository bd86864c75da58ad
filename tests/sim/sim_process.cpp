/*
 * Runs the simulator as a child process and talks to it as a program on the serial line would,
 * through the pseudo-terminal whose path it prints on standard output. The constructor starts the
 * child, waits for that path and opens it, so the port is usable once construction returns.
 * Requests and answers then pass over the port, pin changes go as datagrams to a socket in the
 * temporary folder, and the log is read back from a file in the same folder. A separate one-shot
 * run collects exit status and both output streams instead.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "proc_info.h"
#include "sim_log_lines.h"
#include "target_command.h"

namespace kelmor::test {
namespace {

// How long to go on listening once the expected bytes are in, so that surplus bytes show up in the
// result.
constexpr auto kStrayWait = std::chrono::milliseconds(30);

// Runs in the child only. It ends with _exit, not exit, so that the exit handlers and stdio
// buffers inherited from the test process are not run or flushed a second time.
[[noreturn]] void exec_sim(const std::vector<std::string> &args,
                           const std::string &stderr_path) {
  if (!stderr_path.empty()) {
    const int err =
        open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
  }
  exec_command(target_command(KELMOR_SIM_PATH, args));
  _exit(127);
}

}  // namespace

// Reads hexadecimal numbers separated by white space: "02 03 ff" gives three bytes. Reading stops
// at the first word that is not hexadecimal, and a value above ff keeps its low eight bits only.
Bytes hex(const std::string &text) {
  std::istringstream in(text);
  Bytes bytes;
  unsigned value = 0;
  while (in >> std::hex >> value) {
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

std::vector<std::string> sim_args(const TempDir &dir,
                                  std::vector<std::string> args,
                                  bool pin_reports) {
  args.insert(args.end(), {"--log", sim_log_path(dir)});
  if (pin_reports) {
    args.insert(args.end(), {"--pins", pin_socket_path(dir)});
  }
  return args;
}

SimProcess::SimProcess(const std::vector<std::string> &args, bool pin_reports) {
  const std::vector<std::string> all = sim_args(dir_, args, pin_reports);
  child_ = std::make_unique<Child>([&] {
    exec_sim(all, "");
    return 127;
  });
  // The path counts as complete only with its newline; output that ends without one means that the
  // simulator failed to start properly.
  const std::string &out = child_->wait_for_output("\n");
  if (out.empty() || out.back() != '\n') {
    throw std::runtime_error("kelmor-sim printed no path: '" + out + "'");
  }
  pty_path_ = out.substr(0, out.size() - 1);
  open_port();
}

SimProcess::~SimProcess() { close_port(); }

void SimProcess::open_port() {
  port_ = open(pty_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (port_ < 0) {
    throw std::system_error(errno, std::generic_category(), pty_path_);
  }
  // Raw mode turns off echo, line buffering and newline translation, which would otherwise alter
  // binary frames or hold them back.
  termios settings{};
  tcgetattr(port_, &settings);
  cfmakeraw(&settings);
  tcsetattr(port_, TCSANOW, &settings);
}

// May be called again: the descriptor is reset to -1, so the destructor does nothing after an
// explicit close.
void SimProcess::close_port() {
  if (port_ >= 0) {
    close(port_);
    port_ = -1;
  }
}

void SimProcess::send(const Bytes &request) const {
  if (write(port_, request.data(), request.size()) !=
      static_cast<ssize_t>(request.size())) {
    throw std::system_error(errno, std::generic_category(), "write request");
  }
}

void SimProcess::report_pin(int level, int64_t time_us) const {
  const std::string text =
      "27 " + std::to_string(level) + " " + std::to_string(time_us) + "\n";
  const std::string path = pin_socket_path(dir_);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves its last byte alone, so the path is terminated
  // whatever its length.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int reporter = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (reporter < 0) {
    throw std::system_error(errno, std::generic_category(), "pin socket");
  }
  const ssize_t sent =
      sendto(reporter, text.data(), text.size(), 0,
             reinterpret_cast<const sockaddr *>(&address), sizeof address);
  // Saved before close, which may overwrite errno.
  const int reason = errno;
  close(reporter);
  if (sent != static_cast<ssize_t>(text.size())) {
    throw std::system_error(reason, std::generic_category(), "report pin");
  }
}

// Collects bytes until the deadline. Reaching count does not return at once but replaces the
// deadline with the short stray wait: with count 7 and 9 bytes sent together, all 9 come back.
// With count 0 the whole wait is spent listening. A time-out returns what has come so far, perhaps
// nothing, so callers must check the size; first_byte_us is then left untouched if no byte came.
Bytes SimProcess::receive(std::size_t count, std::chrono::milliseconds wait,
                          int64_t *first_byte_us) const {
  Bytes got;
  auto deadline = std::chrono::steady_clock::now() + wait;
  bool complete = count == 0;
  while (true) {
    if (!complete && got.size() >= count) {
      complete = true;
      deadline = std::chrono::steady_clock::now() + kStrayWait;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{port_, POLLIN, 0};
    if (left.count() <= 0 ||
        poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return got;
    }
    uint8_t chunk[64];
    const ssize_t n = read(port_, chunk, sizeof chunk);
    if (n > 0 && got.empty() && first_byte_us != nullptr) {
      *first_byte_us = monotonic_us();
    }
    if (n > 0) {
      got.insert(got.end(), chunk, chunk + n);
    }
  }
}

Bytes SimProcess::exchange(const Bytes &request, std::size_t count) const {
  send(request);
  // An answer that is not due is awaited for a bounded time only.
  return receive(count, count == 0 ? std::chrono::milliseconds(300)
                                   : std::chrono::seconds(5));
}

std::string SimProcess::log() const { return read_text(sim_log_path(dir_)); }

// Returns the log whether or not the text appeared in time, so the caller still has to look for
// it.
std::string SimProcess::wait_for_log(const std::string &text,
                                     std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string all = log();
  while (all.find(text) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    all = log();
  }
  return all;
}

// The result is a wait status, to be taken apart with WIFEXITED and its kin, not a plain exit
// code.
int SimProcess::stop(int signal) {
  kill(child_->pid(), signal);
  return child_->wait_exit();
}

// Makes a name of letters, digits and underscores, the characters GoogleTest allows in parameter
// names. Leading dashes are dropped only before a letter: {"--rate", "-5"} becomes "rate__5", so a
// negative number stays distinct from a positive one.
std::string options_name(const std::vector<std::string> &args) {
  std::string name;
  for (const std::string &word : args) {
    name += name.empty() ? "" : "_";
    const std::size_t start = word.find_first_not_of('-');
    const bool option = start != std::string::npos &&
                        std::isalpha(static_cast<unsigned char>(word[start]));
    for (const char c : word.substr(option ? start : 0)) {
      name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
  }
  return name.empty() ? "none" : name;
}

RunResult run_sim(const std::vector<std::string> &args) {
  TempDir dir;
  const std::string err_path = dir.path("stderr");
  Child child([&] {
    exec_sim(args, err_path);
    return 127;
  });
  RunResult result;
  result.status = child.wait_exit();
  result.out = child.output();
  // Read only after the child has exited, when its error output is complete, and before the
  // temporary folder goes.
  result.err = read_text(err_path);
  return result;
}

}  // namespace kelmor::test
