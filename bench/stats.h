// Summaries of repeated measurements: a middle value and a spread around it.
#pragma once

#include <string>
#include <vector>

namespace kelmor::bench {

// How a figure's spread is given.
enum class SpreadKind { range, iqr };

struct Summary {
  double median = 0;
  double low = 0;   // minimum, or first quartile
  double high = 0;  // maximum, or third quartile
  SpreadKind kind = SpreadKind::range;
  std::size_t count = 0;
};

// Summarises samples; an empty set gives a zero summary with count 0.
Summary summarize(std::vector<double> samples, SpreadKind kind);

// The ratio of two figures with crosswise bounds (ours low / peer high to
// ours high / peer low); nothing when the peer's figures touch zero.
struct Ratio {
  double middle = 0;
  double low = 0;
  double high = 0;
  bool defined = false;
};
Ratio ratio(const Summary &ours, const Summary &peer);

}  // namespace kelmor::bench
