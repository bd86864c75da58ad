// Private mount namespace for a forked test child, so that code with fixed
// paths ("/etc/issue", "/sys/class/gpio") runs on the test's own files. Works
// as root and, where user namespaces are allowed, as a normal user.
#pragma once

#include <string>

namespace kelmor::test {

// Enters a new mount namespace (and a user namespace when not root). Call it
// in a single-threaded child only. Returns an empty string or the reason.
std::string enter_private_mounts();
// Binds source over target (file over file, folder over folder).
std::string bind_over(const std::string &source, const std::string &target);
// Mounts an empty tmpfs at target, for folders that cannot be created there;
// options are tmpfs's own ("size=4k" for a full file system).
std::string mount_tmpfs(const std::string &target,
                        const std::string &options = "mode=0755");
// Whether enter_private_mounts can work here; checked in a throwaway child.
bool private_mounts_available();

}  // namespace kelmor::test
