/*
 * Builds command lines that put the emulator's words before a program, and replaces the current
 * process with such a command.
 */
#include "target_command.h"

#include <unistd.h>

#include <sstream>

namespace kelmor::test {

std::vector<std::string> target_emulator() {
  // KELMOR_TEST_EMULATOR holds the words joined by blanks.
  std::istringstream joined(KELMOR_TEST_EMULATOR);
  std::vector<std::string> words;
  for (std::string word; joined >> word;) {
    words.push_back(word);
  }
  return words;
}

std::vector<std::string> target_command(const std::string &program,
                                        const std::vector<std::string> &args) {
  std::vector<std::string> command = target_emulator();
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

void exec_command(const std::vector<std::string> &command) {
  if (command.empty()) {
    return;
  }
  std::vector<char *> argv;
  argv.reserve(command.size() + 1);
  for (const std::string &word : command) {
    // The pointers refer to the strings in command, which outlive the call; the cast only fits
    // execv's parameter type.
    argv.push_back(const_cast<char *>(word.c_str()));
  }
  argv.push_back(nullptr);
  // The first word serves as both path and argv[0]; execv doesn't search PATH.
  execv(argv[0], argv.data());
}

}  // namespace kelmor::test
