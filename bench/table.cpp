/*
 * Prints the rows as text columns, each as wide as its longest cell. Every row is first turned
 * into seven strings, since the widths have to be known before the first line goes out. A side
 * without samples, or a ratio that cannot be formed, shows as n/a.
 */
#include "table.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace kelmor::bench {
namespace {

constexpr std::size_t kColumns = 7;
using Cells = std::array<std::string, kColumns>;

// Three significant digits without switching to exponents.
std::string number(double value) {
  const double magnitude = value < 0 ? -value : value;
  // Fewer decimals for larger values: 123.4 prints as 123, 12.34 as 12.3, 1.234 as 1.23 and 0.1234
  // as 0.123.
  const char *format = magnitude >= 100  ? "%.0f"
                       : magnitude >= 10 ? "%.1f"
                       : magnitude >= 1  ? "%.2f"
                                         : "%.3f";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string figure(const Summary &summary) {
  if (summary.count == 0) {
    return "n/a";
  }
  return number(summary.median) + " [" + number(summary.low) + ", " +
         number(summary.high) + "]";
}

std::string spread(const Row &row) {
  // The kind is taken from our side alone, so both summaries of a row have to be made with the
  // same one.
  const bool iqr = row.ours.kind == SpreadKind::iqr;
  return std::string(iqr ? "IQR of " : "min-max of ") +
         std::to_string(row.ours.count) + "/" +
         std::to_string(row.theirs.count) + (iqr ? " samples" : " runs");
}

std::string ratio_cell(const Row &row) {
  const Ratio r = ratio(row.ours, row.theirs);
  if (!r.defined) {
    return "n/a";
  }
  return number(r.middle) + " [" + number(r.low) + ", " + number(r.high) + "]";
}

// The order has to match the header in print_table().
Cells cells(const Row &row) {
  return {row.figure,         row.unit,        figure(row.ours), row.peer,
          figure(row.theirs), ratio_cell(row), spread(row)};
}

void print_line(std::ostream &out, const Cells &line,
                const std::array<std::size_t, kColumns> &widths) {
  for (std::size_t i = 0; i < kColumns; i++) {
    out << line[i];
    // The last column is not padded, so lines carry no trailing blanks.
    if (i + 1 < kColumns) {
      // A width is never below its cell's size, or this unsigned subtraction would wrap. A cell of
      // 4 in a column of 10 gets 8 blanks.
      out << std::string(widths[i] - line[i].size() + 2, ' ');
    }
  }
  out << '\n';
}

}  // namespace

void print_table(std::ostream &out, const std::vector<Row> &rows) {
  const Cells header{"figure",        "unit",  "kelmor-poll",       "peer",
                     "peer's figure", "ratio", "spread (ours/peer)"};
  // The header is a line like the others, so its titles count towards the widths.
  std::vector<Cells> lines{header};
  for (const Row &row : rows) {
    lines.push_back(cells(row));
  }
  std::array<std::size_t, kColumns> widths{};
  for (const Cells &line : lines) {
    for (std::size_t i = 0; i < kColumns; i++) {
      widths[i] = std::max(widths[i], line[i].size());
    }
  }
  for (const Cells &line : lines) {
    print_line(out, line, widths);
  }
}

}  // namespace kelmor::bench
