// kelmor-sim: one simulated KELMOR probe on a pseudo-terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "event_log.h"
#include "faults.h"
#include "options.h"
#include "probe_model.h"
#include "pty_port.h"
#include "waiting.h"

namespace kelmor::sim {
namespace {

constexpr uint8_t kStaleByte = 0x00;

class Simulator {
 public:
  Simulator(const Options &options, PtyPort &port, EventLog &log)
      : options_(options),
        port_(port),
        log_(log),
        probe_(options.address, options.temp_raw, drift(options)),
        faults_(options) {}

  void run() {
    log_.event(monotonic_us(), "start " + port_.slave_path() + " addr " +
                                   std::to_string(probe_.address()) + " temp " +
                                   std::to_string(options_.temp_raw));
    Frame frame;
    for (PtyPort::Event event = port_.next(frame);
         event != PtyPort::Event::stopped; event = port_.next(frame)) {
      if (event == PtyPort::Event::frame) {
        handle(frame);
      } else {
        log_.event(monotonic_us(),
                   event == PtyPort::Event::opened ? "open" : "hangup");
      }
    }
    log_.event(monotonic_us(), "stop");
  }

 private:
  static std::optional<TemperatureDrift> drift(const Options &options) {
    if (!options.drift) {
      return std::nullopt;
    }
    return TemperatureDrift(options.temp_raw, options.seed
                                                  ? *options.seed
                                                  : std::random_device{}());
  }

  void handle(const Frame &frame) {
    Served served = probe_.serve(frame.bytes);
    log_.frame(frame.first_byte_us, "rx", frame.bytes, served.request_text);
    if (served.kind != Served::Kind::answer) {
      return;
    }
    const FaultSet faults = faults_.next();
    if (faults.silent) {
      log_.event(monotonic_us(), "silent");
      return;
    }
    if (faults.exception) {
      served.answer = ProbeModel::exception_answer(
          frame.bytes[0], frame.bytes[1], kDeviceFailure);
      served.answer_text = "exception 4 injected";
    }
    if (faults.corrupt) {
      served.answer[served.answer.size() - 1] ^= 0xFFU;
      served.answer[served.answer.size() - 2] ^= 0xFFU;
      served.answer_text += " corrupt";
    }
    if (options_.byte_gap_ms != 0) {
      served.answer_text += " trickle";
    }
    const std::optional<int64_t> sent =
        port_.send(served.answer, answer_pacing(frame));
    if (!sent) {
      log_.event(monotonic_us(), "unsent");
      return;
    }
    log_.frame(*sent, "tx", served.answer, served.answer_text);
    // A faulted answer stands for a request the probe did not carry out.
    if (served.new_address && !faults.exception && !faults.corrupt) {
      probe_.set_address(*served.new_address);
    }
    if (faults.stale) {
      send_stale(*sent);
    }
  }

  // Without --wire-time an answer goes out at once. With it, each byte goes
  // out when it would have finished on the wire: after the request itself
  // and the 3.5-character gap.
  Pacing answer_pacing(const Frame &frame) const {
    Pacing pacing{monotonic_us(), gap_us()};
    if (options_.wire_time) {
      const auto request_bits =
          static_cast<int64_t>(frame.bytes.size()) * kBitsPerCharacter;
      pacing.first_us =
          frame.first_byte_us + wire_us(request_bits + 35 + kBitsPerCharacter);
      pacing.step_us += wire_us(kBitsPerCharacter);
    }
    return pacing;
  }

  void send_stale(int64_t answer_sent_us) {
    const Bytes stale{kStaleByte};
    const int64_t step =
        gap_us() + (options_.wire_time ? wire_us(kBitsPerCharacter) : 0);
    const std::optional<int64_t> sent =
        port_.send(stale, Pacing{answer_sent_us + step, 0});
    if (sent) {
      log_.frame(*sent, "tx", stale, "stale");
    }
  }

  int64_t gap_us() const {
    return static_cast<int64_t>(options_.byte_gap_ms) * 1000;
  }

  const Options &options_;
  PtyPort &port_;
  EventLog &log_;
  ProbeModel probe_;
  FaultPlan faults_;
};

// Points link at target, replacing an older symlink of the same name.
void make_link(const std::string &link, const std::string &target) {
  struct stat info {};
  if (lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "symlink " + link);
  }
}

std::FILE *open_log(const std::string &path) {
  if (path.empty()) {
    return stderr;
  }
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  return file;
}

int serve(const Options &options) {
  install_stop_signals();
  std::FILE *log_file = open_log(options.log_path);
  PtyPort port;
  if (!options.link.empty()) {
    make_link(options.link, port.slave_path());
  }
  std::printf("%s\n", port.slave_path().c_str());
  std::fflush(stdout);
  EventLog log(log_file);
  Simulator(options, port, log).run();
  if (!options.link.empty()) {
    unlink(options.link.c_str());
  }
  if (log_file != stderr) {
    std::fclose(log_file);
  }
  return 0;
}

}  // namespace
}  // namespace kelmor::sim

int main(int argc, char **argv) {
  using namespace kelmor::sim;
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const UsageError &error) {
    std::fprintf(stderr, "kelmor-sim: %s\n%s", error.what(),
                 usage_text().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  try {
    return serve(options);
  } catch (const std::system_error &error) {
    std::fprintf(stderr, "kelmor-sim: %s\n", error.what());
    return 1;
  }
}
