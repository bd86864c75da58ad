// kelmor-sim: one simulated KELMOR probe on a pseudo-terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "bus.h"
#include "event_log.h"
#include "faults.h"
#include "options.h"
#include "pin_levels.h"
#include "probe_model.h"
#include "pty_port.h"
#include "waiting.h"

namespace kelmor::sim {
namespace {

constexpr uint8_t kStaleByte = 0x00;

// Joins the parts of the simulation: run() waits in the port for frames, due times and terminal
// changes, handle() passes a frame through the probe and the fault plan, and the answer goes out
// either at once, paced by the bus, or through held_. It stores the options, port, log and pins by
// reference or pointer, so these must outlive it.
class Simulator {
 public:
  // pins: where the master reports its pins, or none.
  Simulator(const Options &options, PtyPort &port, EventLog &log,
            const PinChannel *pins)
      : options_(options),
        port_(port),
        log_(log),
        pins_(pins),
        probe_(options.address, options.temp_raw, drift(options)),
        faults_(options) {
    // The bus keeps a reference to levels_, which is therefore declared before bus_, and which
    // ties the bus to this very Simulator object.
    if (options.baud != 0) {
      bus_.emplace(options.baud, levels_);
    }
  }

  void run() {
    log_.event(monotonic_us(), "start " + port_.slave_path() + " addr " +
                                   std::to_string(probe_.address()) + " temp " +
                                   std::to_string(options_.temp_raw));
    // The callback captures this, so it must not run after the Simulator is gone.
    if (pins_ != nullptr) {
      watch_during_waits(pins_->fd(), [this] { take_pin_reports(); });
    }
    // An explicit gap of 0 is kept; the default applies only when none was given.
    const int64_t gap_us = options_.frame_gap_us.value_or(kFrameGapUs);
    FrameEnd frame_end = [gap_us](const Frame &frame) {
      return gap_after_last_read(frame, gap_us);
    };
    // On the bus the frame's end comes from the bus instead, with the pin reports that have
    // arrived taken in first so that it works with current levels.
    if (bus_) {
      frame_end = [this](const Frame &frame) {
        take_pin_reports();
        return bus_->frame_end_us(frame);
      };
    }
    Frame frame;
    // next_due() is asked again on each pass, because handling a frame may have held an answer
    // that is due earlier than the others.
    for (PtyPort::Event event = port_.next(frame, frame_end, next_due());
         event != PtyPort::Event::stopped;
         event = port_.next(frame, frame_end, next_due())) {
      if (event == PtyPort::Event::frame) {
        handle(frame);
      } else if (event == PtyPort::Event::due) {
        send_held();
      } else {
        log_.event(monotonic_us(),
                   event == PtyPort::Event::opened ? "open" : "hangup");
      }
    }
    log_.event(monotonic_us(), "stop");
  }

 private:
  // Static because the constructor calls it while the members are still being built. Without a
  // seed the walk differs from run to run.
  static std::optional<TemperatureDrift> drift(const Options &options) {
    if (!options.drift) {
      return std::nullopt;
    }
    return TemperatureDrift(options.temp_raw, options.seed
                                                  ? *options.seed
                                                  : std::random_device{}());
  }

  void take_pin_reports() {
    if (pins_ != nullptr) {
      pins_->drain(levels_, log_);
    }
  }

  // The request as the probe got it: on the wire-timed bus, without the
  // bytes that the master's pin kept off the wire.
  Bytes received(const Frame &frame) {
    if (!bus_) {
      return frame.bytes;
    }
    // Reports may have come in since the frame's end was worked out, and the bytes are judged by
    // the levels known here.
    take_pin_reports();
    return bus_->receive(frame, log_);
  }

  void handle(const Frame &frame) {
    const Bytes request = received(frame);
    Served served = probe_.serve(request);
    log_.frame(frame.first_byte_us, "rx", request, served.request_text);
    if (served.kind != Served::Kind::answer) {
      return;
    }
    // Only requests the probe answers are counted, its own exceptions included, so dropped and
    // ignored frames do not shift the Nth one.
    const FaultSet faults = faults_.next();
    if (faults.silent) {
      log_.event(monotonic_us(), "silent");
      return;
    }
    // request[0] and request[1] exist, since serve() asks for an answer only for frames of at
    // least four bytes. served.new_address stays set here, which is why the faults are checked
    // again before the address changes.
    if (faults.exception) {
      served.answer =
          ProbeModel::exception_answer(request[0], request[1], kDeviceFailure);
      served.answer_text = "exception 4 injected";
    }
    // Inverts the two CRC bytes, which end the answer. Coming after the exception step, it can
    // spoil an injected exception too.
    if (faults.corrupt) {
      served.answer[served.answer.size() - 1] ^= 0xFFU;
      served.answer[served.answer.size() - 2] ^= 0xFFU;
      served.answer_text += " corrupt";
    }
    // Changes only the log text; the gap itself is added in answer_pacing().
    if (options_.byte_gap_ms != 0) {
      served.answer_text += " trickle";
    }
    if (options_.temp_delay_ms) {
      hold(request, served, faults);
      return;
    }
    const Pacing pacing = answer_pacing();
    const std::optional<int64_t> sent =
        port_.send(served.answer, pacing, delivery(served.answer));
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
      // On the bus the stray byte takes the next slot after the answer.
      const int64_t after_us =
          bus_ ? pacing.first_us +
                     static_cast<int64_t>(served.answer.size() - 1) *
                         pacing.step_us
               : *sent;
      // With an 8-byte answer, first_us 10000 and step_us 1041, the last byte is due at 10000 + 7
      // * 1041 = 17287 and the stray one at 18328.
      send_stale(Pacing{after_us + pacing.step_us, pacing.step_us});
    }
  }

  // A probe that answers late takes the request at once and holds its
  // answer until it is due.
  void hold(const Bytes &request, const Served &served,
            const FaultSet &faults) {
    const unsigned delay_ms = ProbeModel::reads_temperature(request)
                                  ? *options_.temp_delay_ms
                                  : options_.answer_delay_ms;
    // The due time is the key, so a quick answer overtakes a slow one: a temperature read taken at
    // 0 ms with a delay of 2000 ms goes out after an address read taken at 500 ms with no delay.
    // Answers due at the same microsecond are both kept, in order of arrival.
    held_.emplace(monotonic_us() + ms_us(delay_ms),
                  Held{served.answer, served.answer_text, faults.stale});
    // Unlike in handle(), the address changes before the echo goes out, so requests taken in the
    // meantime must already use the new one.
    if (served.new_address && !faults.exception && !faults.corrupt) {
      probe_.set_address(*served.new_address);
    }
  }

  std::optional<int64_t> next_due() const {
    if (held_.empty()) {
      return std::nullopt;
    }
    return held_.begin()->first;
  }

  void send_held() {
    // The clock is read again for each entry, so an answer that falls due during a send still goes
    // out in this pass.
    while (!held_.empty() && held_.begin()->first <= monotonic_us()) {
      const Held held = held_.begin()->second;
      held_.erase(held_.begin());
      const std::optional<int64_t> sent = port_.send(held.answer, Pacing{});
      // The entry is already erased, so an unsent answer is dropped along with its stray byte and
      // not tried again.
      if (!sent) {
        log_.event(monotonic_us(), "unsent");
        continue;
      }
      log_.frame(*sent, "tx", held.answer, held.text);
      if (held.stale) {
        send_stale(Pacing{*sent, 0});
      }
    }
  }

  // Without the bus an answer goes out at once. On it, each byte goes out
  // when it would have finished on the wire, the first one a frame gap after
  // the request; the master gets it if its pin lets it.
  Pacing answer_pacing() const {
    Pacing pacing{monotonic_us() + ms_us(options_.answer_delay_ms),
                  ms_us(options_.byte_gap_ms)};
    // Times on the bus mark the end of a byte, hence the extra character. At 9600 baud with no
    // delays, a request ending at 50000 gives 50000 + 3646 + 1041 = 54687 for the first byte.
    if (bus_) {
      pacing.first_us = bus_->answer_start_us() +
                        ms_us(options_.answer_delay_ms) + bus_->character_us();
      pacing.step_us += bus_->character_us();
    }
    return pacing;
  }

  // The returned function refers to answer without copying it, so answer must live until the send
  // is over.
  Delivery delivery(const Bytes &answer) {
    if (!bus_) {
      return nullptr;
    }
    return [this, &answer](std::size_t index, int64_t due_us) {
      take_pin_reports();
      return bus_->delivered(answer[index], index, answer.size(), due_us, log_);
    };
  }

  void send_stale(const Pacing &pacing) {
    const Bytes stale{kStaleByte};
    const std::optional<int64_t> sent =
        port_.send(stale, pacing, delivery(stale));
    if (sent) {
      log_.frame(*sent, "tx", stale, "stale");
    }
  }

  static int64_t ms_us(unsigned ms) { return static_cast<int64_t>(ms) * 1000; }

  // An answer held until it is due.
  struct Held {
    Bytes answer;
    std::string text;
    bool stale;
  };

  const Options &options_;
  PtyPort &port_;
  EventLog &log_;
  const PinChannel *pins_;
  PinLevels levels_;
  std::optional<Bus> bus_;
  ProbeModel probe_;
  FaultPlan faults_;
  std::multimap<int64_t, Held> held_;
};

// Points link at target, replacing an older symlink of the same name.
void make_link(const std::string &link, const std::string &target) {
  struct stat info = {};
  // lstat looks at the link itself, so a dangling one is replaced too. Anything other than a
  // symlink stays, and symlink() then fails.
  if (lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "symlink " + link);
  }
}

// Opening with "w" empties an existing log. The stderr returned for an empty path must not be
// closed by the caller.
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
  // Ready before the path is printed: whoever reads it may report at once.
  std::optional<PinChannel> pins;
  if (!options.pins_path.empty()) {
    pins.emplace(options.pins_path);
  }
  if (!options.link.empty()) {
    make_link(options.link, port.slave_path());
  }
  // The link exists before the path is printed. The flush is needed because stdout is fully
  // buffered on a pipe, where a reader would otherwise wait for the line.
  std::printf("%s\n", port.slave_path().c_str());
  std::fflush(stdout);
  EventLog log(log_file);
  Simulator(options, port, log, pins ? &*pins : nullptr).run();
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

// Exits with 2 for a bad command line, 1 for a failed system call and 0 otherwise. Help is printed
// only if the whole line parsed.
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
