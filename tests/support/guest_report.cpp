/*
 * Turns the text of a guest run into values filed under "CHECK KEY" and answers lookups on them.
 * parse_guest_report fills the map line by line; the lookups only read it. output and status both
 * go through one, so they see just the first value reported under their key.
 */
#include "guest_report.h"

#include <sstream>

namespace kelmor::test {

std::string from_hex(const std::string &hex) {
  std::string bytes;
  // "4f4b" gives the bytes 0x4f and 0x4b, "OK"; a single digit left at the end is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string GuestReport::one(const std::string &key) const {
  const auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

std::vector<std::string> GuestReport::all(const std::string &key) const {
  const auto it = values.find(key);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

std::string GuestReport::output(const std::string &check,
                                const std::string &key) const {
  return from_hex(one(check + " " + key));
}

int GuestReport::status(const std::string &check) const {
  const std::string value = one(check + " status");
  return value.empty() ? -1 : std::stoi(value);
}

GuestReport parse_guest_report(const std::string &text,
                               const std::string &mark) {
  GuestReport report;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t at = line.find(mark);
    if (at == std::string::npos) {
      continue;
    }
    // With mark "R:", the line "[1] R: net status 0" is filed as "0" under "net status".
    std::istringstream words(line.substr(at + mark.size()));
    std::string check;
    std::string key;
    std::string value;
    words >> check >> key;
    // Takes the rest of the line, so blanks inside a value survive; a key without a value files an
    // empty string.
    std::getline(words >> std::ws, value);
    report.values[check + " " + key].push_back(value);
  }
  return report;
}

}  // namespace kelmor::test
