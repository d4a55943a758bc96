// Building a wide node: add_products of 400 rows of 1,000 distinct leaves each, the leaves drawn
// at random from circuits of 1,000, 4,000 and 16,000 leaves, so that the node's rows name that
// many leaves (with 1,000 every row names all of them). Each row's leaves are looked up among the
// node's inputs, 400,000 lookups in all, which take constant expected time whatever the node's
// width; then the same 400,000 lookups (leaf_position) on the finished node alone. The three
// widths take turns round by round; medians, and each width over the narrowest. The load averages
// before and after are printed, as other work on the machine moves the figures.
//
//   node_build_bench
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "bench_adapt.h"
#include "bench_timing.h"
#include "circuit/reactive.h"

namespace {

using namespace quorl;
using bench::Clock;
using bench::median;
using bench::print_load;
using bench::seconds_since;

constexpr std::uint32_t kWidths[] = {1000, 4000, 16000};
constexpr std::size_t kRows = 400;
constexpr std::size_t kEntries = 1000;
constexpr int kRounds = 15;

// rows_over gives kRows rows of kEntries distinct leaves each, drawn from `leaves`.
SumProduct rows_over(std::uint32_t leaves, std::mt19937_64& random) {
  std::vector<std::uint32_t> all(leaves);
  std::iota(all.begin(), all.end(), 0u);
  SumProduct rows(kRows);
  for (auto& row : rows) {
    // The first kEntries of a partial shuffle.
    for (std::size_t i = 0; i < kEntries; ++i) {
      std::uniform_int_distribution<std::size_t> pick(i, all.size() - 1);
      std::swap(all[i], all[pick(random)]);
    }
    row.assign(all.begin(), all.begin() + kEntries);
  }
  return rows;
}

struct Times {
  std::vector<double> build, lookups;
};

void measure_once(std::uint32_t leaves, const SumProduct& rows, Times& times) {
  ReactiveCircuit<LogProb> circuit(1);
  for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
    if (!circuit.append_leaf(Vector{0.5}, 0.0, "")) std::abort();
  }
  Clock::time_point start = Clock::now();
  if (!circuit.add_products(rows, "/wide")) std::abort();
  times.build.push_back(seconds_since(start));

  const AlgebraicCircuit& node = *circuit.target_node("/wide");
  if (node.inputs().size() != leaves) std::abort();
  std::size_t found = 0;
  start = Clock::now();
  for (const auto& row : rows) {
    for (std::uint32_t leaf : row) found += node.leaf_position(leaf).value_or(0);
  }
  times.lookups.push_back(seconds_since(start));
  if (found == 0) std::abort();
}

}  // namespace

int main() {
  print_load("before");
  std::mt19937_64 random(20261214);
  std::vector<SumProduct> rows;
  for (std::uint32_t width : kWidths) rows.push_back(rows_over(width, random));
  Times times[std::size(kWidths)];
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t w = 0; w < std::size(kWidths); ++w) measure_once(kWidths[w], rows[w], times[w]);
  }
  std::printf(
      "| leaves named | add_products, %zu rows x %zu | over 1,000 | %zu lookups | over 1,000 |\n"
      "|---|---|---|---|---|\n",
      kRows, kEntries, kRows * kEntries);
  const double build_one = median(times[0].build);
  const double lookups_one = median(times[0].lookups);
  for (std::size_t w = 0; w < std::size(kWidths); ++w) {
    const double build = median(times[w].build);
    const double lookups = median(times[w].lookups);
    std::printf("| %u | %.2f ms | %.2f | %.2f ms | %.2f |\n", kWidths[w], build * 1e3, build / build_one, lookups * 1e3,
                lookups / lookups_one);
  }
  print_load("after");
  return 0;
}
