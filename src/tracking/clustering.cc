#include "tracking/clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorl {

double BinEdges::edge(std::uint64_t position) const {
  if (position >= number_bins) return std::numeric_limits<double>::max();
  return static_cast<double>(position + 1) * bin_size;
}

std::optional<std::uint64_t> BinEdges::bin_of(double frequency) const {
  // k ↦ double(k) × bin_size is monotone: rounding an integer and multiplying by a constant of
  // one sign both keep order. With a positive bin_size the edges never fall, so the first edge at
  // least `frequency` is found by bisection; with zero or a negative one they never rise, so only
  // the first can be; a NaN bin_size makes every given edge NaN.
  if (number_bins > 0) {
    if (bin_size > 0.0) {
      if (edge(number_bins - 1) >= frequency) {
        std::uint64_t low = 0, high = number_bins - 1;  // the answer lies in [low, high]
        while (low < high) {
          const std::uint64_t middle = low + (high - low) / 2;
          if (edge(middle) >= frequency)
            high = middle;
          else
            low = middle + 1;
        }
        return low;
      }
    } else if (edge(0) >= frequency) {
      return 0;
    }
  }
  if (std::numeric_limits<double>::max() >= frequency) return number_bins;
  return std::nullopt;
}

std::vector<std::size_t> cluster_by_frequency(std::span<const double> frequencies, const BinEdges& edges) {
  std::vector<std::optional<std::uint64_t>> bins;
  bins.reserve(frequencies.size());
  std::vector<std::uint64_t> occupied;
  for (double f : frequencies) {
    bins.push_back(std::isinf(f) && f > 0.0 ? std::nullopt : edges.bin_of(f));
    if (bins.back()) occupied.push_back(*bins.back());
  }
  std::sort(occupied.begin(), occupied.end());
  occupied.erase(std::unique(occupied.begin(), occupied.end()), occupied.end());
  // The slowest occupied level; also the level of a frequency without a bin that is not fast.
  const std::size_t top = occupied.empty() ? 0 : occupied.size() - 1;

  std::vector<std::size_t> levels;
  levels.reserve(frequencies.size());
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    if (bins[i]) {
      const auto rank =
          static_cast<std::size_t>(std::lower_bound(occupied.begin(), occupied.end(), *bins[i]) - occupied.begin());
      levels.push_back(top - rank);
    } else {
      levels.push_back(std::isnan(frequencies[i]) ? top : 0);
    }
  }
  return levels;
}

}  // namespace quorl
