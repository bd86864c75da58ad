// Fault injection: which faults hit the next answered request.
#pragma once

#include "options.h"

namespace kelmor::sim {

struct FaultSet {
  bool silent = false;
  bool exception = false;
  bool corrupt = false;
  bool stale = false;
};

class FaultPlan {
 public:
  explicit FaultPlan(const Options &options) : options_(options) {}
  // Counts one request that the probe answers and returns its faults.
  FaultSet next();

 private:
  bool hits(unsigned every) const { return every != 0 && count_ % every == 0; }

  const Options &options_;
  unsigned long count_ = 0;
};

}  // namespace kelmor::sim
