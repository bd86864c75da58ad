// Hands every level written to an in-memory pin to a listener outside the
// program, when the environment names one (see pin_report.cpp).
#pragma once

namespace kelmor::standin::pin_report {

// Async-signal-safe: one sendto(2), errno kept; does nothing without a
// listener.
void report_pin_level(int pin, int level);

}  // namespace kelmor::standin::pin_report
