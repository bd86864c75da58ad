// Starting the programs of this build from a test. In a cross build they are
// programs for another machine (ARM under qemu-user on a PC without a
// binfmt_misc handler), and exec only works through the cross-compiling
// emulator, so every command that runs one begins with the emulator's words.
#pragma once

#include <string>
#include <vector>

namespace kelmor::test {

// The emulator's command words; empty in a build for this machine.
std::vector<std::string> target_emulator();
// The command that runs program with args: the emulator's words, if any,
// then the program and its arguments.
std::vector<std::string> target_command(
    const std::string &program, const std::vector<std::string> &args = {});
// execv of a command from target_command (or any command whose first word is
// a path); returns only when the exec failed.
void exec_command(const std::vector<std::string> &command);

}  // namespace kelmor::test
