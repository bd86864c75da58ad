/*
 * Turns the simulator's growing log into a list of frames and derives from it what each request
 * was and how long the master took between an answer and its next request. Each update continues
 * at the byte where the last one stopped and appends to the list, so indexes into it stay valid
 * between calls.
 */
#include "sim_log.h"

#include <fstream>
#include <iterator>

namespace kelmor::bench {
namespace {

constexpr uint8_t kAnyUnit = 0xFF;
constexpr uint8_t kReadHolding = 0x03;
constexpr uint8_t kWriteSingle = 0x06;
constexpr uint16_t kTemperatureRegister = 0x0000;
constexpr uint16_t kAddressRegister = 0x000F;
constexpr std::size_t kRequestLength = 8;

}  // namespace

Request classify(const LogFrame &frame) {
  const std::vector<uint8_t> &b = frame.bytes;
  if (!is_request(frame) || b.size() != kRequestLength) {
    return Request::other;
  }
  // The register number is sent high byte first: 0x00 0x0F gives 0x000F.
  const auto reg = static_cast<uint16_t>(b[2] << 8 | b[3]);
  // Only a read sent to unit 0xFF counts as the query; the same read sent to another unit is
  // classed as other.
  if (b[1] == kReadHolding && reg == kAddressRegister && b[0] == kAnyUnit) {
    return Request::address_query;
  }
  if (b[1] == kReadHolding && reg == kTemperatureRegister) {
    return Request::temperature_read;
  }
  if (b[1] == kWriteSingle && reg == kAddressRegister) {
    return Request::address_write;
  }
  return Request::other;
}

void SimLog::update() {
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset_));
  const std::string fresh{std::istreambuf_iterator<char>(in),
                          std::istreambuf_iterator<char>()};
  offset_ += fresh.size();
  // The tail of a line still being written stays in partial_ until a later call brings its
  // newline.
  partial_ += fresh;
  for (std::size_t end = partial_.find('\n'); end != std::string::npos;
       end = partial_.find('\n')) {
    std::optional<LogFrame> frame =
        test::parse_sim_log_line(partial_.substr(0, end));
    // Event lines ("ev") are not frames.
    if (frame && (frame->direction == "rx" || frame->direction == "tx")) {
      frames_.push_back(std::move(*frame));
    }
    partial_.erase(0, end + 1);
  }
}

std::vector<Turnaround> turnarounds(const std::vector<LogFrame> &frames) {
  std::vector<Turnaround> found;
  // Written as i + 1 < size() so that lists of fewer than three frames, even an empty one, give no
  // turns and no unsigned wrap-around.
  for (std::size_t i = 1; i + 1 < frames.size(); i++) {
    const LogFrame &request = frames[i - 1];
    const LogFrame &answer = frames[i];
    const LogFrame &next = frames[i + 1];
    if (is_request(request) && !is_request(answer) && is_request(next)) {
      found.push_back({classify(request), classify(next),
                       static_cast<double>(next.time_us - answer.time_us)});
    }
  }
  return found;
}

}  // namespace kelmor::bench
