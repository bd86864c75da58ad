#include "harness.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "target_command.h"

namespace kelmor::e2e {
namespace {

constexpr int kSandboxUnavailable = 77;
constexpr Millis kPollStep{5};

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<pid_t> children_of(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::istringstream list(
      read_file("/proc/" + id + "/task/" + id + "/children"));
  return {std::istream_iterator<pid_t>(list), std::istream_iterator<pid_t>()};
}

std::string command_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  return name;
}

// The program below the sandbox script: bwrap's child, once env has handed
// over to it.
pid_t find_program(pid_t sandbox) {
  for (const pid_t child : children_of(sandbox)) {
    if (command_name(child) != "bwrap") {
      continue;
    }
    for (const pid_t program : children_of(child)) {
      if (command_name(program) != "env") {
        return program;
      }
    }
  }
  return -1;
}

Activity activity_of_syscall(long number) {
  switch (number) {
    case SYS_read:
      return Activity::reading;
    case SYS_clock_nanosleep:
#ifdef SYS_nanosleep
    case SYS_nanosleep:
#endif
      return Activity::sleeping;
#ifdef SYS_pause
    case SYS_pause:
#endif
    case SYS_rt_sigsuspend:
      return Activity::halted;
    default:
      return Activity::other;
  }
}

// The kernel function a process sleeps in names the same states; unlike the
// system call number it does not depend on the architecture the harness was
// built for (under qemu-user the kernel sees the host's calls).
std::optional<Activity> activity_of_wait_channel(const std::string &channel) {
  const auto has = [&channel](const char *part) {
    return channel.find(part) != std::string::npos;
  };
  if (has("nanosleep")) {
    return Activity::sleeping;
  }
  if (has("pause") || has("sigsuspend")) {
    return Activity::halted;
  }
  if (has("wait_woken") || has("tty_read")) {
    return Activity::reading;
  }
  return std::nullopt;
}

Bytes request(uint8_t address, uint8_t function, uint8_t reg, uint8_t value) {
  return test::with_crc({address, function, 0x00, reg, 0x00, value});
}

}  // namespace

Process::Process(const std::vector<std::string> &command, bool capture_stderr)
    : child_([command, capture_stderr] {
        setpgid(0, 0);
        if (capture_stderr) {
          dup2(STDOUT_FILENO, STDERR_FILENO);
        }
        test::exec_command(command);
        return 127;
      }) {}

Process::~Process() {
  // Whatever is left of the group goes: the sandbox, bwrap, the program.
  kill(-child_.pid(), SIGKILL);
  wait_exit();
}

int Process::wait_exit(Millis wait) {
  if (status_ == -1) {
    status_ = child_.wait_exit(wait);
  }
  return status_;
}

std::string cycle_text(int address, const std::string &temperature, int echoed,
                       int set_errors) {
  std::string text = "addr= " + std::to_string(address) + " \r\n" +
                     "temperature= " + temperature + " \r\n";
  for (int i = 0; i < set_errors; i++) {
    text += "set addr error\r\n";
  }
  return text + "set addr to " + std::to_string(echoed) + "\r\n";
}

Bytes address_query() { return request(0xFF, 0x03, 0x0F, 0x01); }
Bytes temperature_read(uint8_t address) {
  return request(address, 0x03, 0x00, 0x01);
}
Bytes address_write(uint8_t address, uint8_t next) {
  return request(address, 0x06, 0x0F, next);
}

std::string installed(const std::string &program) {
  return std::string(KELMOR_STAGE_BIN) + "/" + program;
}

const std::string &sandbox_unavailable() {
  static const std::string reason = [] {
    Process check({KELMOR_BOARD_SANDBOX, "--no-tty", "--", "/bin/true"}, true);
    const int status = check.wait_exit();
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSandboxUnavailable) {
      return check.output();
    }
    return std::string();
  }();
  return reason;
}

std::vector<SimLogLine> parse_sim_log(const std::string &text) {
  std::vector<SimLogLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    SimLogLine entry;
    if (!(words >> entry.time_us >> entry.direction)) {
      continue;
    }
    // The bytes are the two-digit upper-case hex words before the text.
    std::string word;
    while (words >> word && word.size() == 2 &&
           word.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
      entry.bytes.push_back(
          static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
      word.clear();
    }
    std::string rest;
    std::getline(words, rest);
    entry.what = word + rest;
    lines.push_back(entry);
  }
  return lines;
}

std::vector<Bytes> received_frames(const std::vector<SimLogLine> &log) {
  std::vector<Bytes> frames;
  for (const SimLogLine &line : log) {
    if (line.direction == "rx") {
      frames.push_back(line.bytes);
    }
  }
  return frames;
}

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool wait_until(const std::function<bool()> &done, Millis wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

Simulator::Simulator(const std::vector<std::string> &options) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"--log", dir_.path("sim.log")});
  process_ = std::make_unique<Process>(
      test::target_command(installed("kelmor-sim"), args));
  const std::string &out = process_->wait_for_output("\n");
  if (out.find('\n') == std::string::npos) {
    throw std::runtime_error("kelmor-sim printed no pty path: " + out);
  }
  pty_ = out.substr(0, out.find('\n'));
}

Simulator::~Simulator() { stop(); }

std::string Simulator::log_text() const {
  return read_file(dir_.path("sim.log"));
}

std::vector<SimLogLine> Simulator::log() const {
  return parse_sim_log(log_text());
}

bool Simulator::wait_for_log(
    const std::function<bool(const std::vector<SimLogLine> &)> &done,
    Millis wait) const {
  return wait_until([&] { return done(log()); }, wait);
}

bool Simulator::wait_for_hangup(Millis wait) const {
  return wait_for_log(
      [](const std::vector<SimLogLine> &log) {
        std::string last;
        for (const SimLogLine &line : log) {
          if (line.what == "open" || line.what == "hangup") {
            last = line.what;
          }
        }
        return last == "hangup";
      },
      wait);
}

int Simulator::stop() {
  const int status = process_->wait_exit(Millis(1));
  if (status != -1) {
    return status;
  }
  kill(process_->pid(), SIGTERM);
  return process_->wait_exit();
}

Poller::Poller(const Board &board, const std::vector<std::string> &args) {
  std::vector<std::string> command{KELMOR_BOARD_SANDBOX};
  if (board.tty.empty()) {
    command.emplace_back("--no-tty");
  } else {
    command.insert(command.end(), {"--tty", board.tty});
  }
  if (board.no_issue) {
    command.emplace_back("--no-issue");
  } else if (board.issue) {
    const std::string issue = dir_.path("issue");
    std::ofstream(issue) << *board.issue;
    command.insert(command.end(), {"--issue", issue});
  }
  command.emplace_back("--");
  const std::vector<std::string> program =
      test::target_command(installed("kelmor-poll"), args);
  command.insert(command.end(), program.begin(), program.end());
  process_ = std::make_unique<Process>(command);
}

pid_t Poller::program_pid(Millis wait) {
  if (program_ == -1) {
    wait_until([&] { return (program_ = find_program(sandbox_pid())) != -1; },
               wait);
  }
  return program_;
}

Activity Poller::activity() {
  const pid_t pid = program_pid();
  if (pid == -1) {
    return Activity::other;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  // "running", or the blocked system call's number and its arguments.
  std::istringstream syscall(read_file(proc + "/syscall"));
  std::string first;
  syscall >> first;
  if (first == "running") {
    return Activity::running;
  }
  if (const auto waiting =
          activity_of_wait_channel(read_file(proc + "/wchan"))) {
    return *waiting;
  }
  if (!test::target_emulator().empty()) {
    return Activity::other;
  }
  try {
    return activity_of_syscall(std::stol(first));
  } catch (const std::logic_error &) {
    return Activity::other;
  }
}

bool Poller::wait_for_activity(Activity wanted, Millis wait) {
  return wait_until([&] { return activity() == wanted; }, wait);
}

int Poller::interrupt(Millis wait) {
  kill(sandbox_pid(), SIGINT);
  return process_->wait_exit(wait);
}

}  // namespace kelmor::e2e
