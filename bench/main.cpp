// kelmor-bench: what kelmor-poll costs per exchange beside a libmodbus master
// doing the same job (kelmor-bench-peer), each in the board sandbox on a
// simulated probe of its own, with whole answers and with answers paced at
// the wire's rate, all runs at the same time. Prints one table.
//   kelmor-bench --sim PATH --poller PATH --peer PATH --sandbox PATH
//                [--runs N] [--seconds N]
// Status 0; 1 when a run went wrong (its output on standard error); 2 on a
// usage error; 77 when the board sandbox cannot run here.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "proc_info.h"
#include "sim_log_lines.h"

namespace {

using kelmor::test::monotonic_us;

constexpr int kUnavailable = 77;
constexpr int64_t kDeadlineUs = 180000000;
constexpr int64_t kStepUs = 5000;
constexpr int64_t kSimStartUs = 5000000;
// A cycle: three exchanges of about 25 ms and the 2000 ms wait.
constexpr int kCycleMs = 2075;
// An answer with no request after it for this long began a 2-s wait; a
// shorter pause lies between two exchanges.
constexpr int64_t kInWaitUs = 1000000;
constexpr int kDirectionPin = 27;  // BCM; low = transmit
// /proc/PID/comm keeps the first 15 characters of a program's name.
constexpr std::size_t kCommLength = 15;
// Whole answers come about when their last byte would have left a 9600-baud
// wire: the simulator reads the request (8 characters) at once, sees its end
// after 3.5 characters of silence, and 16 ms more make 8 + 3.5 + 7.
constexpr const char *kWholeAnswerDelayMs = "16";

void sleep_a_step() {
  const timespec step{0, static_cast<long>(kStepUs * 1000)};
  nanosleep(&step, nullptr);
}

// A child process with its standard output and error in files + ".out" and
// files + ".err"; ended with SIGKILL if it still runs when destroyed.
class Process {
 public:
  Process(const std::vector<std::string> &argv, std::string files)
      : files_(std::move(files)), pid_(fork()) {
    if (pid_ < 0) {
      throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
      exec_child(argv);
    }
  }
  ~Process() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const {
    if (!status_) {
      kill(pid_, number);
    }
  }
  // The wait status once the process has ended, without waiting.
  std::optional<int> poll_exit() {
    int status = 0;
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
    }
    return status_;
  }
  std::string output() const {
    return kelmor::test::read_text(files_ + ".out") +
           kelmor::test::read_text(files_ + ".err");
  }

 private:
  [[noreturn]] void exec_child(const std::vector<std::string> &argv) const {
    const int out = open((files_ + ".out").c_str(), O_WRONLY | O_CREAT, 0644);
    const int err = open((files_ + ".err").c_str(), O_WRONLY | O_CREAT, 0644);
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

  std::string files_;
  pid_t pid_;
  std::optional<int> status_;
};

// How answers reach the master: whole, as a UART's FIFO hands them over, or
// byte by byte at the wire's pace.
enum class Answers { whole, paced };

// A master and the waits it keeps by design: from an answer's last byte to
// its next request's first, and with the pin driven to transmit.
struct Master {
  std::string program;
  std::vector<std::string> arguments;
  double answer_to_request_us;
  double transmit_hold_us;
};

struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One master polling a simulated probe of its own from the board sandbox,
// followed through the simulator's log, its pin reports, and the scheduler's
// account (/proc/PID/schedstat) once in each 2-s wait: the first wait comes
// after the start-up, so that is left out.
class Run {
 public:
  Run(const std::string &sim, const std::string &sandbox, const Master &master,
      Answers answers, std::size_t waits, const std::string &files)
      : master_(master),
        files_(files),
        waits_(waits),
        sim_(sim_command(sim, answers), files + ".sim") {
    const int64_t deadline = monotonic_us() + kSimStartUs;
    std::string pty;  // the simulator's first line
    while ((pty = kelmor::test::read_text(files + ".sim.out")).find('\n') ==
           std::string::npos) {
      if (sim_.poll_exit() || monotonic_us() > deadline) {
        fail("kelmor-sim did not start: " + sim_.output());
      }
      sleep_a_step();
    }
    pty.resize(pty.find('\n'));
    listen_for_pins(files + ".pins");
    std::vector<std::string> command{
        sandbox, "--tty", pty, "--pins", files + ".pins", "--", master.program};
    command.insert(command.end(), master.arguments.begin(),
                   master.arguments.end());
    sandbox_.emplace(command, files);
  }

  ~Run() { close(pins_); }
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  // Does what is due; true once the run is complete.
  bool step(int64_t now_us) {
    if (const std::optional<int> status = sandbox_->poll_exit()) {
      if (stopping_) {
        return true;
      }
      if (WIFEXITED(*status) && WEXITSTATUS(*status) == kUnavailable) {
        throw Unavailable(sandbox_->output());
      }
      fail("ended early (" + kelmor::test::describe_status(*status) + ")");
    }
    if (stopping_) {
      return false;
    }
    if (!pid_) {
      const std::string name =
          master_.program.substr(master_.program.rfind('/') + 1, kCommLength);
      pid_ = kelmor::test::find_named(sandbox_->pid(), name);
    }
    read_log();
    read_pins();
    if (pid_ && last_answer_us_ && !sampled_wait_ &&
        now_us >= *last_answer_us_ + kInWaitUs) {
      const auto stat = kelmor::test::sched_stat(*pid_);
      if (!stat) {
        fail("no scheduler's account");
      }
      samples_.push_back({answers_, *stat});
      sampled_wait_ = true;
      if (samples_.size() == waits_) {
        sandbox_->signal(SIGTERM);
        stopping_ = true;
      }
    }
    return false;
  }

  // Per exchange: the time from answer to request beyond the fixed waits,
  // and the time the pin was held to transmit beyond the design.
  const std::vector<double> &gaps_us() const { return gaps_us_; }
  const std::vector<double> &holds_us() const { return holds_us_; }
  double cpu_us_per_exchange() const {
    return per_exchange(&kelmor::test::SchedStat::cpu_ns) / 1000.0;
  }
  double wakeups_per_exchange() const {
    return per_exchange(&kelmor::test::SchedStat::runs);
  }

 private:
  struct Sample {
    int64_t answers;
    kelmor::test::SchedStat stat;
  };

  std::vector<std::string> sim_command(const std::string &sim,
                                       Answers answers) const {
    if (answers == Answers::paced) {
      return {sim, "--log", files_ + ".log", "--baud", "9600"};
    }
    return {sim, "--log", files_ + ".log", "--answer-delay-ms",
            kWholeAnswerDelayMs};
  }

  // Takes the lines the simulator has written since the last call.
  void read_log() {
    std::ifstream in(files_ + ".log", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(log_offset_));
    const std::string fresh{std::istreambuf_iterator<char>(in),
                            std::istreambuf_iterator<char>()};
    log_offset_ += fresh.size();
    partial_ += fresh;
    for (std::size_t end = partial_.find('\n'); end != std::string::npos;
         end = partial_.find('\n')) {
      if (const auto line =
              kelmor::test::parse_sim_log_line(partial_.substr(0, end))) {
        take(*line);
      }
      partial_.erase(0, end + 1);
    }
  }

  void take(const kelmor::test::SimLogLine &line) {
    const std::string &what = line.what;
    const bool request = line.direction == "rx";
    if (what == "silent" || what == "unsent" ||
        (request && what.rfind("read", 0) != 0 &&
         what.rfind("write", 0) != 0)) {
      fail("an exchange failed: " + line.direction + " " + what);
    }
    if (line.direction == "tx") {
      answers_++;
      last_answer_us_ = line.time_us;
    } else if (request) {
      if (last_answer_us_ && line.time_us < *last_answer_us_ + kInWaitUs) {
        gaps_us_.push_back(
            static_cast<double>(line.time_us - *last_answer_us_) -
            master_.answer_to_request_us);
      }
      last_answer_us_.reset();
      sampled_wait_ = false;
    }
  }

  // The GPIO stand-in reports each pin write in a datagram to the socket
  // that the sandbox names: "<pin> <level> <time in us>".
  void listen_for_pins(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    pins_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (pins_ < 0 || bind(pins_, reinterpret_cast<const sockaddr *>(&address),
                          sizeof address) != 0) {
      fail("cannot listen on " + path + ": " + std::strerror(errno));
    }
  }

  void read_pins() {
    char text[64] = {};
    int pin = 0;
    int level = 0;
    long long time_us = 0;
    while (recv(pins_, text, sizeof text - 1, 0) > 0) {
      if (std::sscanf(text, "%d %d %lld", &pin, &level, &time_us) != 3 ||
          pin != kDirectionPin) {
        continue;
      }
      if (level == 0) {
        transmit_since_us_ = time_us;
      } else if (transmit_since_us_) {
        holds_us_.push_back(static_cast<double>(time_us - *transmit_since_us_) -
                            master_.transmit_hold_us);
        transmit_since_us_.reset();
      }
    }
  }

  double per_exchange(int64_t kelmor::test::SchedStat::*figure) const {
    return static_cast<double>(samples_.back().stat.*figure -
                               samples_.front().stat.*figure) /
           static_cast<double>(samples_.back().answers -
                               samples_.front().answers);
  }

  [[noreturn]] void fail(const std::string &what) const {
    throw std::runtime_error(files_ + ": " + what + "\n" +
                             (sandbox_ ? sandbox_->output() : ""));
  }

  Master master_;
  std::string files_;
  std::size_t waits_;
  Process sim_;
  std::optional<Process> sandbox_;
  std::optional<pid_t> pid_;
  std::size_t log_offset_ = 0;
  std::string partial_;
  int64_t answers_ = 0;
  std::optional<int64_t> last_answer_us_;  // while no request followed it
  int pins_ = -1;
  std::optional<int64_t> transmit_since_us_;
  bool sampled_wait_ = false;
  std::vector<Sample> samples_;
  std::vector<double> gaps_us_;
  std::vector<double> holds_us_;
  bool stopping_ = false;
};

struct Setup {
  std::string sim, poller, peer, sandbox;
  int runs = 5;      // of each master with each kind of answers
  int seconds = 20;  // measured stretch of each run
};

Setup parse(int argc, char **argv) {
  Setup s;
  const std::map<std::string, std::string *> paths{{"--sim", &s.sim},
                                                   {"--poller", &s.poller},
                                                   {"--peer", &s.peer},
                                                   {"--sandbox", &s.sandbox}};
  const std::map<std::string, int *> counts{{"--runs", &s.runs},
                                            {"--seconds", &s.seconds}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (paths.count(argv[i]) != 0) {
      *paths.at(argv[i]) = argv[i + 1];
    } else if (counts.count(argv[i]) == 0 ||
               (*counts.at(argv[i]) = std::atoi(argv[i + 1])) < 1) {
      throw std::invalid_argument(std::string("bad option ") + argv[i]);
    }
  }
  if (argc % 2 == 0 || s.sim.empty() || s.poller.empty() || s.peer.empty() ||
      s.sandbox.empty()) {
    throw std::invalid_argument(
        "needs --sim, --poller, --peer and --sandbox, each with a value");
  }
  return s;
}

// kelmor-poll: the frame gap before each request, the turn-round of 9
// characters at 9600 baud after it. libmodbus: the same gap, then one
// character (1041 us) of RTS delay before the write, and the request's 8
// characters and the RTS delay after it.
std::vector<Master> masters(const Setup &setup) {
  return {{setup.poller, {}, 4000, 9375},
          {setup.peer, {"/dev/ttySC1"}, 4000 + 1041, 10 * 1041}};
}

// The runs of kelmor-poll (0) and the peer (1) with each kind of answers.
using Runs =
    std::map<std::pair<int, Answers>, std::vector<std::unique_ptr<Run>>>;

// Starts every run, then steps them together, so that all share the same
// stretch of time and the same load.
void measure(const Setup &setup, const std::string &dir, Runs &runs) {
  const std::vector<Master> both = masters(setup);
  const auto waits =
      static_cast<std::size_t>(setup.seconds * 1000 / kCycleMs + 2);
  std::vector<Run *> pending;
  for (int i = 0; i < setup.runs; i++) {
    for (const Answers answers : {Answers::whole, Answers::paced}) {
      for (int m = 0; m < 2; m++) {
        const std::string name =
            dir + (m == 0 ? "/kelmor-poll-" : "/peer-") +
            (answers == Answers::whole ? "whole" : "paced") + std::to_string(i);
        auto &kind = runs[{m, answers}];
        kind.push_back(std::make_unique<Run>(setup.sim, setup.sandbox, both[m],
                                             answers, waits, name));
        pending.push_back(kind.back().get());
      }
    }
  }
  const int64_t deadline = monotonic_us() + kDeadlineUs;
  while (!pending.empty()) {
    const int64_t now = monotonic_us();
    if (now > deadline) {
      throw std::runtime_error("the runs did not end in time");
    }
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [now](Run *run) { return run->step(now); }),
                  pending.end());
    sleep_a_step();
  }
}

std::string number(double value) {
  char text[32];
  // Three significant digits, whole numbers from 100 on.
  std::snprintf(text, sizeof text, std::abs(value) >= 100 ? "%.0f" : "%.3g",
                value);
  return text;
}

double quantile(const std::vector<double> &sorted, double q) {
  const double at = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] +
         (at - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

using Cells = std::vector<std::string>;
using Figure = std::function<std::vector<double>(const Run &)>;

// A figure of kelmor-poll beside the peer's, with each kind of answers that
// has it: median and quartiles of all runs' samples, or median and extremes
// of one value a run.
void add_rows(std::vector<Cells> &table, const Runs &runs,
              const std::string &figure, const std::string &unit,
              const Figure &values, bool quartiles) {
  for (const Answers answers : {Answers::whole, Answers::paced}) {
    Cells row{answers == Answers::whole ? "whole" : "paced", figure, unit};
    double medians[2] = {};
    for (int m = 0; m < 2; m++) {
      std::vector<double> all;
      for (const auto &run : runs.at({m, answers})) {
        const std::vector<double> more = values(*run);
        all.insert(all.end(), more.begin(), more.end());
      }
      if (all.empty()) {
        break;
      }
      std::sort(all.begin(), all.end());
      medians[m] = quantile(all, 0.5);
      row.push_back(number(medians[m]) + " [" +
                    number(quartiles ? quantile(all, 0.25) : all.front()) +
                    ", " +
                    number(quartiles ? quantile(all, 0.75) : all.back()) + "]");
    }
    if (row.size() == 5) {
      row.push_back(medians[1] > 0 ? number(medians[0] / medians[1]) : "n/a");
      table.push_back(row);
    }
  }
}

void print(const std::vector<Cells> &table) {
  std::vector<std::size_t> widths(table[0].size());
  for (const Cells &row : table) {
    for (std::size_t i = 0; i < row.size(); i++) {
      widths[i] = std::max(widths[i], row[i].size() + 2);
    }
  }
  for (const Cells &row : table) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); i++) {
      line += row[i] + std::string(widths[i] - row[i].size(), ' ');
    }
    std::cout << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
  }
}

void print_table(const Runs &runs, int run_count) {
  std::vector<Cells> table{
      {"answers", "figure", "unit", "kelmor-poll", "libmodbus peer", "ratio"}};
  add_rows(
      table, runs, "answer -> request, beyond the fixed waits", "us",
      [](const Run &r) { return r.gaps_us(); }, true);
  add_rows(
      table, runs, "pin held to transmit, beyond the fixed hold", "us",
      [](const Run &r) { return r.holds_us(); }, true);
  add_rows(
      table, runs, "processor time per exchange", "us",
      [](const Run &r) { return std::vector{r.cpu_us_per_exchange()}; }, false);
  add_rows(
      table, runs, "wake-ups per exchange", "",
      [](const Run &r) { return std::vector{r.wakeups_per_exchange()}; },
      false);
  print(table);
  std::cout << "median [quartiles] of all exchanges for the times beyond the "
               "waits, median [least, most] of "
            << run_count << " runs for the rest\n";
}

}  // namespace

int main(int argc, char **argv) {
  Setup setup;
  try {
    setup = parse(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "kelmor-bench: " << error.what() << '\n';
    return 2;
  }
  char dir[] = "/tmp/kelmor-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::cerr << "kelmor-bench: cannot make a temporary directory\n";
    return 1;
  }
  int status = 0;
  try {
    Runs runs;
    measure(setup, dir, runs);
    print_table(runs, setup.runs);
  } catch (const Unavailable &error) {
    std::cerr << "kelmor-bench: the board sandbox cannot run here:\n"
              << error.what();
    status = kUnavailable;
  } catch (const std::exception &error) {
    std::cerr << "kelmor-bench: " << error.what() << '\n';
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
