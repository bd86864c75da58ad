/*
 * Creates a uniquely named folder and deletes its whole tree on destruction.
 */
#include "temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kelmor::test {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr ? base : "/tmp") + "/kelmor-test.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  dir_ = pattern;
}

TempDir::~TempDir() {
  // Taking an error code keeps remove_all's file errors from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace kelmor::test
