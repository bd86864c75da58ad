/*
 * Turns the command line into an Options value and supplies the help text. parse_options() lets
 * getopt_long find each option in kLongOptions and hands its id and value to apply(), which checks
 * numbers through number() and stores the result. Combinations are checked after the loop, so they
 * do not depend on the order of the arguments. What is refused ends in a UsageError. A new option
 * needs an id, a table row, a case in apply() and a line in usage_text().
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace kelmor::sim {
namespace {

// Starts at 256, above every character code, so that no id can be mistaken for the '?' or ':' that
// getopt_long returns on errors.
enum OptionId {
  kAddr = 256,
  kTempRaw,
  kDrift,
  kSeed,
  kLink,
  kLog,
  kWireTime,
  kBaud,
  kAnswerDelayMs,
  kFrameGap,
  kPins,
  kCorruptEvery,
  kSilentEvery,
  kStaleEvery,
  kExceptionEvery,
  kByteGapMs,
  kTempDelayMs,
  kHelp,
};

// Bounds both the answer delay and the gap between bytes, through the milliseconds helper in
// apply().
constexpr unsigned long kMaxGapMs = 10000;
// Late enough for several read time-outs of the master.
constexpr unsigned long kMaxTempDelayMs = 60000;
constexpr unsigned long kMaxFrameGapUs = 1000000;
constexpr unsigned kWireTimeBaud = 9600;
constexpr unsigned long kMinBaud = 50;
// At this rate a ten-bit character takes 10 * 1000000 / 4000000 = 2 whole microseconds in
// Bus::bits_us(); above 10000000 baud it would round down to 0.
constexpr unsigned long kMaxBaud = 4000000;

// Reads a plain decimal number and accepts both limits themselves. The name is used only for the
// error text.
unsigned long number(const char *name, const char *text, unsigned long low,
                     unsigned long high) {
  const std::string context = std::string("--") + name + ": ";
  // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit. This also refuses an empty value.
  if (text[0] < '0' || text[0] > '9') {
    throw UsageError(context + "not a number: '" + text + "'");
  }
  char *end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for a new one.
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  // Text left over after the digits is refused: "12x" stops at the x, and "0x10" stops after the
  // 0.
  if (*end != '\0' || errno != 0) {
    throw UsageError(context + "not a number: '" + text + "'");
  }
  if (value < low || value > high) {
    throw UsageError(context + text + " is out of range " +
                     std::to_string(low) + ".." + std::to_string(high));
  }
  return value;
}

// With a null flag in each row, getopt_long returns the id itself. The row of zeros marks the end
// of the table for it and must stay last.
const option kLongOptions[] = {
    {"addr", required_argument, nullptr, kAddr},
    {"temp-raw", required_argument, nullptr, kTempRaw},
    {"drift", no_argument, nullptr, kDrift},
    {"seed", required_argument, nullptr, kSeed},
    {"link", required_argument, nullptr, kLink},
    {"log", required_argument, nullptr, kLog},
    {"wire-time", no_argument, nullptr, kWireTime},
    {"baud", required_argument, nullptr, kBaud},
    {"answer-delay-ms", required_argument, nullptr, kAnswerDelayMs},
    {"frame-gap-us", required_argument, nullptr, kFrameGap},
    {"pins", required_argument, nullptr, kPins},
    {"corrupt-every", required_argument, nullptr, kCorruptEvery},
    {"silent-every", required_argument, nullptr, kSilentEvery},
    {"stale-every", required_argument, nullptr, kStaleEvery},
    {"exception-every", required_argument, nullptr, kExceptionEvery},
    {"byte-gap-ms", required_argument, nullptr, kByteGapMs},
    {"temp-delay-ms", required_argument, nullptr, kTempDelayMs},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// Finds the name for an id, so that the helpers in apply() that serve several options can name the
// right one in their errors.
const char *option_name(int id) {
  const auto *entry = std::find_if(
      std::begin(kLongOptions), std::end(kLongOptions),
      [id](const option &candidate) { return candidate.val == id; });
  return entry != std::end(kLongOptions) ? entry->name : "?";
}

// Stores one option; given twice, the later one wins. value is read only in the cases whose table
// row requires an argument.
void apply(Options &options, int id, const char *value) {
  // Starts at 1, so an explicit 0 is refused; a fault is switched off by leaving its option out.
  const auto count = [&] {
    return static_cast<unsigned>(number(option_name(id), value, 1,
                                        std::numeric_limits<unsigned>::max()));
  };
  const auto milliseconds = [&] {
    return static_cast<unsigned>(number(option_name(id), value, 0, kMaxGapMs));
  };
  switch (id) {
    case kAddr:
      // The range check comes before the cast, so the cast cannot cut off any bits.
      options.address = static_cast<uint8_t>(number("addr", value, 1, 255));
      break;
    case kTempRaw:
      options.temp_raw =
          static_cast<uint16_t>(number("temp-raw", value, 0, 0xFFFF));
      break;
    case kDrift:
      options.drift = true;
      break;
    case kSeed:
      options.seed =
          static_cast<uint32_t>(number("seed", value, 0, 0xFFFFFFFF));
      break;
    case kLink:
      options.link = value;
      break;
    case kLog:
      options.log_path = value;
      break;
    case kWireTime:
      // Shares its field with --baud, so the last of the two counts: "--baud 19200 --wire-time"
      // gives 9600.
      options.baud = kWireTimeBaud;
      break;
    case kBaud:
      options.baud =
          static_cast<unsigned>(number("baud", value, kMinBaud, kMaxBaud));
      break;
    case kAnswerDelayMs:
      options.answer_delay_ms = milliseconds();
      break;
    case kFrameGap:
      options.frame_gap_us = static_cast<unsigned>(
          number("frame-gap-us", value, 0, kMaxFrameGapUs));
      break;
    case kPins:
      options.pins_path = value;
      break;
    case kCorruptEvery:
      options.corrupt_every = count();
      break;
    case kSilentEvery:
      options.silent_every = count();
      break;
    case kStaleEvery:
      options.stale_every = count();
      break;
    case kExceptionEvery:
      options.exception_every = count();
      break;
    case kByteGapMs:
      options.byte_gap_ms = milliseconds();
      break;
    case kTempDelayMs:
      options.temp_delay_ms = static_cast<unsigned>(
          number("temp-delay-ms", value, 0, kMaxTempDelayMs));
      break;
    case kHelp:
      options.help = true;
      break;
    default:
      throw UsageError("unknown option");
  }
}

}  // namespace

Options parse_options(int argc, char **argv) {
  Options options;
  // Stops getopt_long from printing its own messages, since errors are reported through
  // UsageError.
  opterr = 0;
  // Starts the scan at the first argument even if getopt has run before in this process.
  optind = 1;
  int id = 0;
  // No short options are defined. The leading colon makes a missing value come back as ':' rather
  // than '?', which keeps the two messages apart.
  while ((id = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1) {
    // An ambiguous abbreviation such as --te and a value given to a flag, as in --drift=1, come
    // back as '?' too.
    if (id == '?') {
      throw UsageError(std::string("unknown option '") + argv[optind - 1] +
                       "'");
    }
    if (id == ':') {
      throw UsageError(std::string("option '") + argv[optind - 1] +
                       "' needs a value");
    }
    apply(options, id, optarg);
  }
  // After the scan optind stands at the first argument that is not an option, and none is
  // accepted.
  if (optind < argc) {
    throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
  }
  // Only the bus looks at the pin levels, and a baud of 0 means there is no bus.
  if (!options.pins_path.empty() && options.baud == 0) {
    throw UsageError("--pins needs the wire-timed bus: give --baud");
  }
  // Held answers go out whole when they are due.
  if (options.temp_delay_ms &&
      (options.baud != 0 || options.byte_gap_ms != 0)) {
    throw UsageError(
        "--temp-delay-ms goes with neither the wire-timed bus nor "
        "--byte-gap-ms");
  }
  // Tests whether the option was given, not its value, so --frame-gap-us 0 is refused here as
  // well.
  if (options.frame_gap_us && options.baud != 0) {
    throw UsageError("--frame-gap-us is for the untimed bus: --baud times it");
  }
  return options;
}

// The defaults and ranges are written out by hand, so they must be changed together with Options
// and the limits above. The 3646 is 35 bits at 9600 baud, 3645.8 microseconds, rounded up.
std::string usage_text() {
  return "usage: kelmor-sim [options]\n"
         "Plays one KELMOR probe (Modbus RTU, 9600 baud) on a "
         "pseudo-terminal;\n"
         "prints the terminal's path as the first line and runs until SIGINT "
         "or SIGTERM.\n"
         "  --addr N             unit address, 1..255 (default 1)\n"
         "  --temp-raw N         raw temperature, 0..65535 (default 735)\n"
         "  --drift              let the temperature wander +-1 per read,\n"
         "                       within 20 raw steps of the start value\n"
         "  --seed N             seed of the drift (default: random)\n"
         "  --link PATH          also make PATH a symlink to the terminal\n"
         "  --log FILE           write the log to FILE instead of stderr\n"
         "  --baud RATE          a wire-timed half-duplex bus at RATE baud "
         "8N1,\n"
         "                       50..4000000 (default: bytes pass at once)\n"
         "  --wire-time          the same as --baud 9600\n"
         "  --answer-delay-ms M  M ms more before an answer, 0..10000\n"
         "  --frame-gap-us U     without --baud: U us of silence end a "
         "request,\n"
         "                       0..1000000 (default 3646, 3.5 characters)\n"
         "  --pins PATH          with --baud: follow the master's direction "
         "pin,\n"
         "                       reported on a datagram socket made at PATH\n"
         "  --corrupt-every N    every Nth answer gets a wrong CRC\n"
         "  --silent-every N     every Nth request gets no answer\n"
         "  --stale-every N      every Nth answer is followed by a stray byte\n"
         "  --exception-every N  every Nth request gets exception 4 instead\n"
         "  --byte-gap-ms M      M ms between the bytes of an answer, "
         "0..10000\n"
         "  --temp-delay-ms M    answer temperature reads M ms after the "
         "request,\n"
         "                       0..60000, others after --answer-delay-ms; "
         "later\n"
         "                       requests are taken and answered meanwhile\n"
         "  --help               show this text\n";
}

}  // namespace kelmor::sim
