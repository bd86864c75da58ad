// The report of a script run on the emulated Pi: lines "CHECK KEY VALUE"
// (after a mark, where the console carries them among other lines), values
// by "CHECK KEY" in order; a value of several lines travels as hex.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelmor::test {

std::string from_hex(const std::string &hex);

struct GuestReport {
  std::map<std::string, std::vector<std::string>> values;

  // The first value of "CHECK KEY", empty if none.
  std::string one(const std::string &key) const;
  std::vector<std::string> all(const std::string &key) const;
  // A value sent as hex, as the bytes it stands for.
  std::string output(const std::string &check, const std::string &key) const;
  // "CHECK status" as a number, -1 if not reported.
  int status(const std::string &check) const;
};

// The lines of text that hold mark (from its end on; all lines for an
// empty mark), with any carriage return at their end dropped.
GuestReport parse_guest_report(const std::string &text,
                               const std::string &mark = "");

}  // namespace kelmor::test
