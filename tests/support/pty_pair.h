// A real pseudo-terminal for tests: the test holds the master side and hands
// the slave's path to the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelmor::test {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string &slave_path() const { return slave_path_; }

  void write_master(const std::vector<uint8_t> &bytes) const;
  // Reads until count bytes arrived or the wait ran out; returns what came.
  std::vector<uint8_t> read_master(
      std::size_t count,
      std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
  // Closes the test's own slave descriptor, so that only the code under test
  // holds the slave open.
  void close_slave();
  // Closes the master side: the slave hangs up, as a device that went away.
  void close_master();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

// What an open of the terminal at path by a normal user meets: 0, or its
// errno (EBUSY while the terminal is in exclusive mode). When the tests run
// as root the open is made by user 1000, the terminal opened to it.
int open_as_normal_user(const std::string &path);

}  // namespace kelmor::test
