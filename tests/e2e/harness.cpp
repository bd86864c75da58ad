/*
 * Runs the simulator and the polling program as child processes and watches them through their
 * output, a log and /proc. Simulator and Poller each own a Process, which gives its command a
 * process group and kills that group at the end. A Simulator comes first: its constructor returns
 * once the pty path is known, and that path goes into the Board from which Poller builds the
 * sandbox's command line. Waits on the log or on the program's activity poll through wait_until.
 */
#include "harness.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host_syscalls.h"
#include "proc_info.h"
#include "target_command.h"

namespace kelmor::e2e {
namespace {

// The sandbox script's exit status for a machine it cannot work on; any other status counts as
// available, so a sandbox that breaks otherwise fails the tests instead of skipping them.
constexpr int kSandboxUnavailable = 77;
constexpr Millis kPollStep{5};
constexpr Millis kEndOnTerm = std::chrono::seconds(5);
constexpr uid_t kNormalUser = 1000;

// The program below the sandbox script: bwrap's child, once env has handed
// over to it.
pid_t find_program(pid_t sandbox) {
  for (const pid_t child : test::children_of(sandbox)) {
    if (test::command_name(child) != "bwrap") {
      continue;
    }
    for (const pid_t program : test::children_of(child)) {
      // exec keeps the pid and changes the name, so a child still called env is not the program
      // yet; the -1 below makes program_pid look again.
      if (test::command_name(program) != "env") {
        return program;
      }
    }
  }
  return -1;
}

// What a process blocked in a system call is doing, from /proc/PID/syscall:
// the call's number on the running kernel (under qemu-user the host's call
// that the emulator made for the target's), then its arguments.
Activity activity_of_blocked_call(long number,
                                  unsigned long long second_argument) {
  namespace call = host_syscall;
  if (number == call::read) {
    return Activity::reading;
  }
  if (number == call::openat || number == call::open) {
    return Activity::opening;
  }
  if (number == call::clock_nanosleep || number == call::nanosleep) {
    return Activity::sleeping;
  }
  if (number == call::pause || number == call::rt_sigsuspend) {
    return Activity::halted;
  }
  // A C library without a pause call (AArch64's) waits in a poll on no
  // descriptors instead; the second argument counts them.
  if (number == call::ppoll || number == call::poll) {
    return second_argument == 0 ? Activity::halted : Activity::other;
  }
  return Activity::other;
}

// The shell command that makes /etc/issue as kind says in the sandbox's own
// /etc (the sandbox script's --no-issue one, writable); empty for none.
std::string issue_maker(BrokenIssue kind) {
  switch (kind) {
    case BrokenIssue::folder:
      return "mkdir /etc/issue";
    case BrokenIssue::fifo:
      return "mkfifo /etc/issue";
    case BrokenIssue::unreadable:
      return "echo 'Raspbian GNU/Linux 11' >/etc/issue && chmod 0 /etc/issue";
    case BrokenIssue::none:
      break;
  }
  return "";
}

// The words that start a command as a normal user when the tests run as
// root; none otherwise.
std::vector<std::string> as_normal_user() {
  if (geteuid() != 0) {
    return {};
  }
  const std::string id = std::to_string(kNormalUser);
  return {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"};
}

// The high bytes of register and value are fixed at zero, so both stay below 256.
// address_write(251, 252) gives FB 06 00 0F 00 FC, then the CRC.
Bytes request(uint8_t address, uint8_t function, uint8_t reg, uint8_t value) {
  return test::with_crc({address, function, 0x00, reg, 0x00, value});
}

}  // namespace

Process::Process(const std::vector<std::string> &command, bool capture_stderr)
    : child_([command, capture_stderr] {
        // The child's pid becomes its group's id, which the destructor's negative pids rely on; it
        // must happen before the exec so that everything the command starts is born into the
        // group.
        setpgid(0, 0);
        if (capture_stderr) {
          dup2(STDOUT_FILENO, STDERR_FILENO);
        }
        test::exec_command(command);
        return 127;
      }) {}

Process::~Process() {
  // A sandbox script still running gets SIGTERM first, so that it stops the
  // program and removes its own folder; whatever is left of the group then
  // goes: the sandbox, bwrap, the program.
  if (status_ == -1) {
    kill(-child_.pid(), SIGTERM);
    // A stopped process does not act on SIGTERM until it is continued.
    kill(-child_.pid(), SIGCONT);
    wait_exit(kEndOnTerm);
  }
  // Sent even when the command itself has ended, since others of its group may still run.
  kill(-child_.pid(), SIGKILL);
  wait_exit();
}

// A child can be reaped only once, so its status is kept; a wait that times out leaves -1 and the
// next call waits again.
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

std::vector<Bytes> received_frames(const std::vector<SimLogLine> &log) {
  std::vector<Bytes> frames;
  for (const SimLogLine &line : log) {
    if (line.direction == "rx") {
      frames.push_back(line.bytes);
    }
  }
  return frames;
}

PinReports::PinReports() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, which address{} zeroed, so the path ends in a zero
  // byte.
  path_.copy(address.sun_path, sizeof address.sun_path - 1);
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0 || bind(socket_, reinterpret_cast<const sockaddr *>(&address),
                          sizeof address) != 0) {
    ADD_FAILURE() << "cannot bind " << path_;
  }
  // A program that runs as a normal user (Board::normal_user) reports too.
  if (chmod(dir_.path().c_str(), 0711) != 0 ||
      chmod(path_.c_str(), 0666) != 0) {
    ADD_FAILURE() << "cannot open " << path_ << " to every user";
  }
}

PinReports::~PinReports() { close(socket_); }

// Reading takes the reports off the socket: a second call, or last() after it, returns only those
// that came since.
std::vector<std::string> PinReports::received() const {
  std::vector<std::string> reports;
  char text[64];
  for (ssize_t n = 0;
       (n = recv(socket_, text, sizeof text, MSG_DONTWAIT)) > 0;) {
    // The first four characters are a two-digit pin, a space and the level, such as 27 1; what
    // follows is cut off.
    reports.emplace_back(text, text + std::min<ssize_t>(n, 4));
  }
  return reports;
}

std::vector<std::string> PinReports::last(std::size_t count) const {
  const std::vector<std::string> all = received();
  return {all.end() - static_cast<long>(std::min(count, all.size())),
          all.end()};
}

Board board_with_pins(const Simulator &sim, const PinReports &pins) {
  Board board;
  board.tty = sim.pty();
  board.pins = pins.path();
  return board;
}

// done() is called before the clock is checked, so it runs at least once even with a wait of zero.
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

Simulator::Simulator(const std::vector<std::string> &options,
                     bool pin_reports) {
  if (pin_reports) {
    pins_ = test::pin_socket_path(dir_);
  }
  process_ = std::make_unique<Process>(test::target_command(
      installed("kelmor-sim"), test::sim_args(dir_, options, pin_reports)));
  const std::string &out = process_->wait_for_output("\n");
  if (out.find('\n') == std::string::npos) {
    throw std::runtime_error("kelmor-sim printed no pty path: " + out);
  }
  pty_ = out.substr(0, out.find('\n'));
}

Simulator::~Simulator() { stop(); }

std::string Simulator::log_text() const {
  return test::read_text(test::sim_log_path(dir_));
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
  // Only the latest of the two events counts: open, hangup, open means the port is in use again,
  // and a log with neither gives false.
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

int Simulator::stop(int signal) {
  // One millisecond is enough to notice a simulator that already ended; its status is returned and
  // no signal goes to a pid that was already reaped.
  const int status = process_->wait_exit(Millis(1));
  if (status != -1) {
    return status;
  }
  kill(process_->pid(), signal);
  return process_->wait_exit();
}

Poller::Poller(const Board &board, const std::vector<std::string> &args,
               bool capture_stderr) {
  std::vector<std::string> command{KELMOR_BOARD_SANDBOX};
  if (board.tty.empty()) {
    command.emplace_back("--no-tty");
  } else {
    command.insert(command.end(), {"--tty", board.tty});
  }
  const std::string make_issue = issue_maker(board.broken_issue);
  // A broken issue takes precedence over board.issue, and needs the sandbox's own /etc so that the
  // shell below can make it there.
  if (board.no_issue || !make_issue.empty()) {
    command.emplace_back("--no-issue");
  } else if (board.issue) {
    const std::string issue = dir_.path("issue");
    std::ofstream(issue) << *board.issue;
    command.insert(command.end(), {"--issue", issue});
  }
  if (!board.pins.empty()) {
    command.insert(command.end(), {"--pins", board.pins});
  }
  if (board.model) {
    command.insert(command.end(), {"--model", *board.model});
  }
  command.emplace_back("--");
  // The word sh fills $0, so all words appended later become "$@" and the exec runs them in place
  // of the shell.
  if (!make_issue.empty()) {
    // The shell makes /etc/issue, then becomes the program.
    command.insert(command.end(),
                   {"/bin/sh", "-c", make_issue + " && exec \"$@\"", "sh"});
  }
  // These words follow the shell's, so /etc/issue is made with the tests' own rights and only then
  // does setpriv give them up.
  if (board.broken_issue == BrokenIssue::unreadable || board.normal_user) {
    const std::vector<std::string> user = as_normal_user();
    command.insert(command.end(), user.begin(), user.end());
  }
  command.insert(command.end(), board.launcher.begin(), board.launcher.end());
  const std::vector<std::string> program =
      test::target_command(installed("kelmor-poll"), args);
  command.insert(command.end(), program.begin(), program.end());
  process_ = std::make_unique<Process>(command, capture_stderr);
}

pid_t Poller::program_pid(Millis wait) {
  if (program_ == -1) {
    wait_until([&] { return (program_ = find_program(sandbox_pid())) != -1; },
               wait);
  }
  return program_;
}

Activity Poller::activity() {
  // Until the pid is known this alone can take up to kDefaultWait, also inside wait_for_activity
  // with a shorter wait.
  const pid_t pid = program_pid();
  if (pid == -1) {
    return Activity::other;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  // "running", or the blocked system call's number and its arguments in
  // hexadecimal.
  std::istringstream syscall(test::read_text(proc + "/syscall"));
  std::string number;
  std::string first_argument;
  std::string second_argument;
  syscall >> number >> first_argument >> second_argument;
  if (number == "running") {
    return Activity::running;
  }
  // stol and stoull throw invalid_argument or out_of_range, both logic_errors, when the text has
  // no usable number, for instance when nothing could be read.
  try {
    return activity_of_blocked_call(std::stol(number),
                                    std::stoull(second_argument, nullptr, 16));
  } catch (const std::logic_error &) {
    return Activity::other;
  }
}

bool Poller::wait_for_activity(Activity wanted, Millis wait) {
  return wait_until([&] { return activity() == wanted; }, wait);
}

int Poller::interrupt(Millis wait) {
  // The signal goes to the sandbox process alone, not to its group, so the program depends on the
  // sandbox to pass it on.
  kill(sandbox_pid(), SIGINT);
  return process_->wait_exit(wait);
}

}  // namespace kelmor::e2e
