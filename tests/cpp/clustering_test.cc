/*
 * Tests cluster_by_frequency and BinEdges. Bins have equal width: edge i is (i + 1) × bin_size, a
 * bin is closed at its edge, and a catch-all bin ends at the largest finite double. A leaf's level
 * is the rank of its occupied bin, counted from the highest occupied bin. Frequencies that fall in
 * no bin get a level of their own without shifting the others. Table cases pin the boundary rules.
 * Seeded random tests compare bin_of against a reference that lists every edge, and compare the
 * levels against ranking those listed bins.
 */
#include "tracking/clustering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "test_values.h"

namespace quorl {
namespace {

using testing::kInf;
using testing::kNaN;
using Levels = std::vector<std::size_t>;

// kMax is the edge of the catch-all bin, so a finite frequency above every listed edge lands in
// that bin.
constexpr double kMax = std::numeric_limits<double>::max();
// kAllBins is 2^64 − 1, the largest bin count a BinEdges can hold.
constexpr std::uint64_t kAllBins = ~std::uint64_t{0};

struct Case {
  const char* name;
  std::vector<double> frequencies;
  BinEdges edges;
  Levels levels;
};

// Each case is traced with its name, so a failing row reports which rule it pins.
void check_levels(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cluster_by_frequency(c.frequencies, c.edges), c.levels);
  }
}

// In the first case the edges are 1, 2, 3 and kMax. The frequencies 0.5, 2.5, 100 and 2.0 fall in
// bins 0, 2, 3 and 1. Ranking from the highest bin gives the levels 3, 1, 0, 2.
TEST(ClusterByFrequencyTest, LevelsRankTheOccupiedBinsFastestFirst) {
  const Case cases[] = {
      {"four bins occupied", {0.5, 2.5, 100.0, 2.0}, {1.0, 3}, {3, 1, 0, 2}},
      {"empty bins in between do not count", {0.5, 100.0}, {1.0, 3}, {1, 0}},
      {"bins 0 and 1 rank as bins 0 and 3", {0.5, 1.5}, {1.0, 3}, {1, 0}},
      {"all in one bin", {1.2, 1.5, 2.0}, {1.0, 3}, {0, 0, 0}},
      {"no bins: one catch-all", {0.0, 5.0, 1e300}, {1.0, 0}, {0, 0, 0}},
      {"zero falls into the first bin", {0.0, 1.5}, {1.0, 3}, {1, 0}},
      {"an edge closes its own bin", {2.0, 2.0000000000000004}, {1.0, 3}, {1, 0}},
      {"above the last edge shares the last bin", {4.0, 1e300, kMax}, {1.0, 3}, {0, 0, 0}},
      {"a frequency from a first change", {5.0, 0.5, 5.0}, {1.0, 3}, {0, 1, 0}},
      {"no leaves", {}, {1.0, 3}, {}},
  };
  check_levels(cases);
}

// In the "infinity" case, 0.5 and 2.5 occupy bins 0 and 2, so they get levels 1 and 0. +infinity
// also gets level 0 and bumps no one. NaN takes the slowest occupied level.
TEST(ClusterByFrequencyTest, FrequenciesWithoutABinTakeNoBinAndKeepOneLevelEach) {
  const Case cases[] = {
      {"infinity is fastest and shifts nothing", {0.5, kInf, 2.5}, {1.0, 3}, {1, 0, 0}},
      {"NaN is slowest and shifts nothing", {kNaN, 0.5, 2.5}, {1.0, 3}, {1, 1, 0}},
      {"NaN with one occupied bin", {kNaN, 2.5}, {1.0, 3}, {0, 0}},
      {"nothing occupied", {kNaN, kInf, kNaN}, {1.0, 3}, {0, 0, 0}},
      // Edges of k × 1e308 overflow to +infinity from k = 2 on; +infinity still takes no bin.
      {"overflowing edges", {kInf, 5.0, 1.5e308}, {1e308, 3}, {0, 1, 0}},
      {"minus infinity is an ordinary, slowest value", {-kInf, 0.5, 2.5}, {1.0, 3}, {1, 1, 0}},
  };
  check_levels(cases);
}

TEST(ClusterByFrequencyTest, EveryBinCountUpToTheLargestWorksWithoutListingEdges) {
  // With 2^64 - 1 bins of 0.5 the last given edge is 2^63 (the count rounds to 2^64 as a
  // float): 1e300 and the largest float fall into the catch-all bin.
  const std::vector<double> frequencies{0.25, 0.5, 0.75, 1e6, 1e300, kMax};
  const BinEdges all{0.5, kAllBins};
  // 0.25 and 0.5 fall in bin 0, 0.75 in bin 1, and 1e6 in bin 1999999. 1e300 and kMax fall in the
  // catch-all bin kAllBins. Ranked from the top, these give the levels 3, 3, 2, 1, 0, 0.
  EXPECT_EQ(cluster_by_frequency(frequencies, all), (Levels{3, 3, 2, 1, 0, 0}));
  EXPECT_EQ(all.edge(kAllBins - 1), 0x1p63);
  EXPECT_EQ(all.edge(kAllBins), kMax);
  EXPECT_EQ(all.bin_of(1e300), kAllBins);
  // 1e6 equals edge 1999999, which is (1999999 + 1) × 0.5 exactly. Because an edge closes its own
  // bin, 1e6 stays in that bin.
  EXPECT_EQ(all.bin_of(1e6), 1999999u);
  const BinEdges one_less{1.0, kAllBins - 1};
  // With bin size 1, the first edge at least 3.5 is 4, which is edge 3.
  EXPECT_EQ(one_less.bin_of(3.5), 3u);
}

// bin_of_listed is the rule over a listed set of edges: the first edge in list order that is at
// least the frequency, after appending the largest finite float.
std::optional<std::uint64_t> bin_of_listed(double frequency, double bin_size, std::uint64_t number_bins) {
  // The reference builds every edge explicitly, so it is only used with small bin counts.
  std::vector<double> edges;
  // k starts at 1, so list index i holds (i + 1) × bin_size, matching BinEdges::edge(i).
  for (std::uint64_t k = 1; k <= number_bins; ++k) edges.push_back(static_cast<double>(k) * bin_size);
  edges.push_back(kMax);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // NaN is never at most an edge, so it reaches nullopt. +infinity does too, except when a
    // listed edge is itself infinite, as with bin size kInf.
    if (edges[i] >= frequency) return i;
  }
  return std::nullopt;
}

// The bin sizes cover ordinary, subnormal, huge, infinite, zero, negative and NaN widths. The seed
// is fixed, so a failure repeats.
TEST(ClusterByFrequencyTest, BinsMatchTheListedEdgesForEveryKindOfBinSize) {
  std::mt19937_64 random(7);
  const double bin_sizes[] = {1.0, 0.1, 2.5, 1e-320, 1e307, kInf, 0.0, -0.0, -1.0, -kInf, kNaN};
  const double specials[] = {0.0, -0.0, 0.1, 0.3, 1.0, 2.5, 7.5, 1e308, kMax, kInf, -kInf, kNaN, -3.0};
  for (double bin_size : bin_sizes) {
    for (std::uint64_t number_bins : {0u, 1u, 2u, 7u, 40u}) {
      const BinEdges edges{bin_size, number_bins};
      std::vector<double> probes(std::begin(specials), std::end(specials));
      for (int i = 0; i < 50; ++i) probes.push_back(std::uniform_real_distribution<double>(-1.0, 45.0)(random));
      // Probing each edge exactly checks that a value equal to an edge stays in that edge's bin.
      for (std::uint64_t k = 0; k < number_bins; ++k) probes.push_back(edges.edge(k));
      for (double f : probes) {
        SCOPED_TRACE(::testing::Message() << "bin_size " << bin_size << " bins " << number_bins << " f " << f);
        EXPECT_EQ(edges.bin_of(f), bin_of_listed(f, bin_size, number_bins));
      }
    }
  }
}

TEST(ClusterByFrequencyTest, LevelsMatchRankingTheListedBins) {
  std::mt19937_64 random(11);
  const double pool[] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 9.0, 1e9, kInf, kNaN};
  for (int round = 0; round < 200; ++round) {
    std::vector<double> frequencies(random() % 8);
    for (double& f : frequencies) f = pool[random() % std::size(pool)];
    // Bin counts run from 0 to 5 with width 1. The pool's 9.0 and 1e9 then reach the catch-all
    // bin.
    const std::uint64_t number_bins = random() % 6;
    // The ranks of the occupied bins, fastest (highest bin) first.
    std::map<std::uint64_t, std::size_t> rank;
    for (double f : frequencies) {
      // operator[] inserts the bin with a placeholder rank; the ranks are filled in below.
      if (std::isfinite(f)) rank[*bin_of_listed(f, 1.0, number_bins)];
    }
    std::size_t next = 0;
    // Walking the map from its largest key gives the highest occupied bin rank 0.
    for (auto it = rank.rbegin(); it != rank.rend(); ++it) it->second = next++;
    Levels expected;
    for (double f : frequencies) {
      if (std::isfinite(f))
        expected.push_back(rank[*bin_of_listed(f, 1.0, number_bins)]);
      else
        expected.push_back(std::isnan(f) && !rank.empty() ? rank.size() - 1 : 0);
    }
    EXPECT_EQ(cluster_by_frequency(frequencies, BinEdges{1.0, number_bins}), expected);
  }
}

}  // namespace
}  // namespace quorl
