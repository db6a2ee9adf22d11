// The figures of repeated rounds: each benchmark row prints the median of
// its rounds with the lowest and highest beside it, so that one quiet or
// one loaded round is never the figure. Header only; pure.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

struct Spread {
  double median = 0, low = 0, high = 0;
};

// The median (the upper one of an even count), lowest and highest value.
// `values` must not be empty.
inline Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// The ratios ours[i] / peer[i] of rounds measured in pairs.
inline std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> out;
  for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i) out.push_back(ours[i] / peer[i]);
  return out;
}

// "m (low-high)" with `decimals` digits after the point.
inline std::string shown(const Spread& s, int decimals = 2) {
  return fmt::format("{:.{}f} ({:.{}f}-{:.{}f})", s.median, decimals, s.low, decimals, s.high, decimals);
}

// "m.mmx (low-high)": a ratio's median and spread.
inline std::string shown_ratio(const Spread& s) {
  return fmt::format("{:.2f}x ({:.2f}-{:.2f})", s.median, s.low, s.high);
}

}  // namespace bench
