// Board detection over arbitrary "/etc/issue" contents and device-tree
// models. The target runs in a private mount namespace with a file of its own
// bound over /etc/issue and a tmpfs over /sys/firmware, and rewrites both for
// each input. The input's first byte gives the issue's length (low 7 bits)
// and whether there is a model (high bit); the issue follows, the model is
// the rest.
//
// Checked: the issue's result is 'R' exactly for a first word of six to
// nineteen characters that begins with "Raspbi", and -1 otherwise; the console
// shows "Current environment: " and the bytes of the word as read, then the
// line end and, for a word of at most four characters, the "Unrecognizable"
// line. The model's result is 'P' exactly when its first 63 bytes, up to a
// NUL, begin with "Raspberry Pi". The report on an unknown board is one
// stderr line that shows both, with every byte outside printable ASCII
// escaped. No descriptor is left open; ASan watches the fixed buffers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "private_mounts.h"

int DEV_Equipment_Testing(void);
int DEV_Model_Testing(void);
void DEV_Board_Report(void);

namespace {

using kelmor::fuzz::fail;

// The word and the blank that ends it must fit this buffer.
constexpr size_t WORD_BUFFER = 20;
constexpr size_t LONGEST_UNRECOGNIZABLE = 4;
constexpr size_t COMPARED = 6;
// The model's buffer keeps one byte for the NUL it adds.
constexpr size_t MODEL_READ = 63;
constexpr uint8_t HAS_MODEL = 0x80;
constexpr char MODEL_DIR[] = "/sys/firmware/devicetree/base";
constexpr char MODEL_PATH[] = "/sys/firmware/devicetree/base/model";

// The test's own issue file, bound over /etc/issue and kept open.
int issue_fd = -1;

struct Judgement {
  int board;
  std::string console;
  std::string word;  // the bytes echoed
};

Judgement judge_issue(const std::string &issue) {
  const std::string prefix = "Current environment: ";
  const size_t blank = issue.find(' ');
  if (blank == std::string::npos || blank >= WORD_BUFFER) {
    const std::string word = issue.substr(0, WORD_BUFFER);
    return {-1, prefix + word, word};
  }
  const std::string word = issue.substr(0, blank);
  std::string shown = prefix + word + "\r\n";
  if (blank <= LONGEST_UNRECOGNIZABLE) {
    return {-1, shown + "Unrecognizable\r\n", word};
  }
  const bool raspbian =
      blank >= COMPARED && issue.compare(0, COMPARED, "Raspbi") == 0;
  return {raspbian ? 'R' : -1, shown, word};
}

// The model as the program holds it: at most 63 bytes, up to the first NUL.
std::string held_model(const std::string &model) {
  const std::string read = model.substr(0, MODEL_READ);
  return read.substr(0, read.find('\0'));
}

std::string quoted(const std::string &bytes) {
  std::string text;
  for (const char c : kelmor::fuzz::escaped(bytes)) {
    text += c == '"' ? std::string("\\x22") : std::string(1, c);
  }
  return "\"" + text + "\"";
}

void rewrite(int fd, const std::string &content, const char *what) {
  if (ftruncate(fd, 0) != 0 || pwrite(fd, content.data(), content.size(), 0) !=
                                   static_cast<ssize_t>(content.size())) {
    fail(std::string("cannot rewrite the ") + what);
  }
}

void write_model(bool present, const std::string &model) {
  if (!present) {
    unlink(MODEL_PATH);
    return;
  }
  std::FILE *file = std::fopen(MODEL_PATH, "wb");
  if (file == nullptr ||
      std::fwrite(model.data(), 1, model.size(), file) != model.size() ||
      std::fclose(file) != 0) {
    fail("cannot write the model");
  }
}

kelmor::fuzz::StreamCapture &console() {
  static kelmor::fuzz::StreamCapture capture(STDOUT_FILENO);
  return capture;
}

kelmor::fuzz::StreamCapture &errors() {
  static kelmor::fuzz::StreamCapture capture(STDERR_FILENO);
  return capture;
}

void check_report(const Judgement &issue, bool has_model,
                  const std::string &model) {
  errors().begin();
  DEV_Board_Report();
  const std::string report = errors().end();
  const std::string read =
      "/etc/issue begins " + quoted(issue.word) + ", " +
      (has_model ? "device-tree model " + quoted(held_model(model))
                 : std::string("no device-tree model"));
  const std::string expected =
      std::string(program_invocation_short_name) + ": unknown board: " + read +
      "; expected \"Raspbian\" or a model beginning \"Raspberry Pi\"; "
      "waiting for Ctrl-C\n";
  if (report != expected) {
    fail("report \"" + kelmor::fuzz::escaped(report) + "\" instead of \"" +
         kelmor::fuzz::escaped(expected) + "\"");
  }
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
  kelmor::fuzz::require(kelmor::test::mount_tmpfs("/sys/firmware"),
                        "tmpfs /sys/firmware");
  kelmor::fuzz::require(mkdir("/sys/firmware/devicetree", 0755) == 0 &&
                                mkdir(MODEL_DIR, 0755) == 0
                            ? ""
                            : "mkdir failed",
                        "device-tree folder");
  console();
  errors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool has_model = (data[0] & HAS_MODEL) != 0;
  const size_t issue_size = std::min<size_t>(data[0] & ~HAS_MODEL, size - 1);
  const std::string issue(reinterpret_cast<const char *>(data + 1), issue_size);
  const std::string model(reinterpret_cast<const char *>(data + 1 + issue_size),
                          size - 1 - issue_size);
  rewrite(issue_fd, issue, "issue file");
  write_model(has_model, model);

  const size_t held_before = kelmor::fuzz::open_descriptors();
  console().begin();
  const int board = DEV_Equipment_Testing();
  const int pi = DEV_Model_Testing();
  const std::string printed = console().end();

  const Judgement expected = judge_issue(issue);
  if (board != expected.board) {
    fail("board code " + std::to_string(board) + " instead of " +
         std::to_string(expected.board) + " for \"" +
         kelmor::fuzz::escaped(issue) + "\"");
  }
  if (printed != expected.console) {
    fail("console \"" + kelmor::fuzz::escaped(printed) + "\" instead of \"" +
         kelmor::fuzz::escaped(expected.console) + "\"");
  }
  const bool is_pi =
      has_model && held_model(model).rfind("Raspberry Pi", 0) == 0;
  if (pi != (is_pi ? 'P' : -1)) {
    fail("model code " + std::to_string(pi) + " for \"" +
         kelmor::fuzz::escaped(model) + "\"");
  }
  if (kelmor::fuzz::open_descriptors() != held_before) {
    fail("/etc/issue or the model left open");
  }
  check_report(expected, has_model, model);
  return 0;
}
