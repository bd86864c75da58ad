/*
 * Counts answered requests and picks their faults: with silent_every at 3, requests 3, 6 and 9
 * stay silent.
 */
#include "faults.h"

namespace kelmor::sim {

FaultSet FaultPlan::next() {
  ++count_;
  FaultSet faults;
  faults.silent = hits(options_.silent_every);
  faults.exception = hits(options_.exception_every);
  faults.corrupt = hits(options_.corrupt_every);
  faults.stale = hits(options_.stale_every);
  return faults;
}

}  // namespace kelmor::sim
