// Board detection over arbitrary "/etc/issue" contents. The target runs in a
// private mount namespace with a file of its own bound over /etc/issue and
// rewrites that file for each input. Checked: the result is 'R' exactly for a
// first word of six to nineteen characters that begins with "Raspbi", and -1
// otherwise; the console shows "Current environment: " and the bytes of the
// word as read, then the line end and, for a word of at most four
// characters, the "Unrecognizable" line; no descriptor is left open. ASan
// watches the 20-byte word buffer.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "private_mounts.h"

int DEV_Equipment_Testing(void);

namespace {

using kelmor::fuzz::fail;

// The word and the blank that ends it must fit this buffer.
constexpr size_t WORD_BUFFER = 20;
constexpr size_t LONGEST_UNRECOGNIZABLE = 4;
constexpr size_t COMPARED = 6;

// The test's own issue file, bound over /etc/issue and kept open.
int issue_fd = -1;

struct Judgement {
  int board;
  std::string console;
};

Judgement judge(const std::string &issue) {
  const std::string prefix = "Current environment: ";
  const size_t blank = issue.find(' ');
  if (blank == std::string::npos || blank >= WORD_BUFFER) {
    return {-1, prefix + issue.substr(0, WORD_BUFFER)};
  }
  std::string shown = prefix + issue.substr(0, blank) + "\r\n";
  if (blank <= LONGEST_UNRECOGNIZABLE) {
    return {-1, shown + "Unrecognizable\r\n"};
  }
  const bool raspbian =
      blank >= COMPARED && issue.compare(0, COMPARED, "Raspbi") == 0;
  return {raspbian ? 'R' : -1, shown};
}

void write_issue(const uint8_t *data, size_t size) {
  if (ftruncate(issue_fd, 0) != 0 ||
      pwrite(issue_fd, data, size, 0) != static_cast<ssize_t>(size)) {
    fail("cannot rewrite the issue file");
  }
}

kelmor::fuzz::StreamCapture &console() {
  static kelmor::fuzz::StreamCapture capture(STDOUT_FILENO);
  return capture;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  char name[] = "/tmp/kelmor-fuzz-issue-XXXXXX";
  issue_fd = mkstemp(name);
  kelmor::fuzz::require(issue_fd < 0 ? "mkstemp failed" : "", "issue file");
  kelmor::fuzz::require(kelmor::test::enter_private_mounts(),
                        "mount namespace");
  kelmor::fuzz::require(kelmor::test::bind_over(name, "/etc/issue"),
                        "bind /etc/issue");
  // The file stays bound in this process's namespace only.
  unlink(name);
  console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_issue(data, size);
  const size_t held_before = kelmor::fuzz::open_descriptors();
  console().begin();
  const int board = DEV_Equipment_Testing();
  const std::string printed = console().end();

  const std::string issue(reinterpret_cast<const char *>(data), size);
  const Judgement expected = judge(issue);
  if (board != expected.board) {
    fail("board code " + std::to_string(board) + " instead of " +
         std::to_string(expected.board) + " for \"" +
         kelmor::fuzz::escaped(issue) + "\"");
  }
  if (printed != expected.console) {
    fail("console \"" + kelmor::fuzz::escaped(printed) + "\" instead of \"" +
         kelmor::fuzz::escaped(expected.console) + "\"");
  }
  if (kelmor::fuzz::open_descriptors() != held_before) {
    fail("/etc/issue left open");
  }
  return 0;
}
