// Frequency clustering: one level per leaf from its update frequency.
//
// The bins are closed above by the edges k × bin_size for k = 1 … number_bins and one catch-all
// edge at the largest finite float. Level 0 is the fastest occupied bin, each slower occupied bin
// one more; empty bins are not counted. The edges are computed on demand, never listed, so any
// number_bins up to 2^64 - 1 costs the same.
//
//   cluster_by_frequency({0.5, 2.5, 100.0, 2.0}, BinEdges{1.0, 3});   // {3, 1, 0, 2}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorl {

// BinEdges: the edges k × bin_size for k = 1 … number_bins (k converted to a 64-bit float), in
// that order, followed by the largest finite float.
struct BinEdges {
  double bin_size;
  std::uint64_t number_bins;

  // edge is the edge at 0-based position `position` (below number_bins + 1).
  double edge(std::uint64_t position) const;
  // bin_of returns the position of the first edge, in order, that is at least `frequency`; a
  // NaN edge never is. Absent when no edge is: for NaN always, for +infinity unless some
  // k × bin_size overflowed to +infinity.
  std::optional<std::uint64_t> bin_of(double frequency) const;
};

// cluster_by_frequency returns one level per frequency, in order. A frequency of +infinity gets
// level 0 and NaN the slowest occupied level (0 when no bin is occupied); neither occupies a bin,
// so the levels of the others are those of their own bins alone.
std::vector<std::size_t> cluster_by_frequency(std::span<const double> frequencies, const BinEdges& edges);

}  // namespace quorl
