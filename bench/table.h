// The benchmark's one table: each figure of kelmor-poll beside its peer's.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "stats.h"

namespace kelmor::bench {

struct Row {
  std::string figure;
  std::string unit;
  Summary ours;
  std::string peer;
  Summary theirs;
};

void print_table(std::ostream &out, const std::vector<Row> &rows);

}  // namespace kelmor::bench
