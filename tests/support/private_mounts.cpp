/*
 * Moves the calling process into its own mount namespace and lays files, folders or a tmpfs over
 * paths there. enter_private_mounts has to succeed first, or the mounts would land in the
 * namespace the caller already had. Each step returns an empty string on success, else the failed
 * step with errno's text.
 */
#include "private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelmor::test {
namespace {

std::string failure(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

bool write_file(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

std::string enter_private_mounts() {
  // Read before unshare: in a new user namespace with no map yet, both calls would give the
  // overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const int flags = uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
  if (unshare(flags) != 0) {
    return failure("unshare");
  }
  // setgroups has to be denied before gid_map is written, or the kernel refuses an unprivileged
  // process. For uid 1000 the uid_map line is "0 1000 1".
  if (uid != 0) {
    // Map the caller to root inside, so that it may mount.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return failure("id map");
    }
  }
  // For root the copied mounts keep shared propagation, so later mounts could otherwise show up
  // outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("make / private");
  }
  return {};
}

std::string bind_over(const std::string &source, const std::string &target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return failure("bind " + source + " on " + target);
  }
  return {};
}

std::string mount_tmpfs(const std::string &target, const std::string &options) {
  if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return failure("tmpfs on " + target);
  }
  return {};
}

bool private_mounts_available() {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(enter_private_mounts().empty() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace kelmor::test
