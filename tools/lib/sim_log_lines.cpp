/*
 * Parses log text line by line, dropping lines without a leading number and a second word.
 */
#include "sim_log_lines.h"

#include <ctime>
#include <sstream>

namespace kelmor::test {

std::optional<SimLogLine> parse_sim_log_line(const std::string &line) {
  std::istringstream words(line);
  SimLogLine entry;
  if (!(words >> entry.time_us >> entry.direction)) {
    return std::nullopt;
  }
  // The bytes are the two-digit upper-case hex words before the text.
  std::string word;
  while (words >> word && word.size() == 2 &&
         word.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
    entry.bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    // At the end of the line a failed extraction leaves word as it was, so without this the last
    // byte would reappear in what.
    word.clear();
  }
  std::string rest;
  std::getline(words, rest);
  // word is the first one that was no byte: for "5 tx 01 bad crc" it is "bad" and rest is " crc".
  entry.what = word + rest;
  return entry;
}

std::vector<SimLogLine> parse_sim_log(const std::string &text) {
  std::vector<SimLogLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::optional<SimLogLine> entry = parse_sim_log_line(line)) {
      lines.push_back(std::move(*entry));
    }
  }
  return lines;
}

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace kelmor::test
