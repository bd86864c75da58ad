/*
 * Reduces samples to a median with a spread, and sets two such summaries against each other as a
 * ratio with its widest bounds.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace kelmor::bench {
namespace {

// Linear interpolation between the closest ranks of sorted samples.
double quantile(const std::vector<double> &sorted, double q) {
  // Needs at least one sample, since size() - 1 would wrap. With four samples and q = 0.25 the
  // position is 0.75, three quarters of the way from the first to the second.
  const double position = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  const double weight = position - static_cast<double>(below);
  return sorted[below] + weight * (sorted[above] - sorted[below]);
}

}  // namespace

Summary summarize(std::vector<double> samples, SpreadKind kind) {
  Summary summary;
  summary.kind = kind;
  summary.count = samples.size();
  if (samples.empty()) {
    return summary;
  }
  std::sort(samples.begin(), samples.end());
  summary.median = quantile(samples, 0.5);
  const bool iqr = kind == SpreadKind::iqr;
  summary.low = iqr ? quantile(samples, 0.25) : samples.front();
  summary.high = iqr ? quantile(samples, 0.75) : samples.back();
  return summary;
}

Ratio ratio(const Summary &ours, const Summary &peer) {
  Ratio result;
  // The samples are sorted, so a positive low makes the median and high divisors positive too.
  if (ours.count == 0 || peer.count == 0 || peer.low <= 0) {
    return result;
  }
  result.middle = ours.median / peer.median;
  // Ours 2 to 4 against a peer's 1 to 2 gives 2 / 2 = 1 up to 4 / 1 = 4.
  result.low = ours.low / peer.high;
  result.high = ours.high / peer.low;
  result.defined = true;
  return result;
}

}  // namespace kelmor::bench
