// A private temporary folder for a test, removed with everything in it.
#pragma once

#include <string>

namespace kelmor::test {

class TempDir {
 public:
  // Made in $TMPDIR (or /tmp); throws when it cannot be.
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

}  // namespace kelmor::test
