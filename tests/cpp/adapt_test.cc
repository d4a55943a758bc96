// Frequency adaptation of a circuit: the levels printed on standard output (read back at the
// file descriptor) and the depth each leaf ends at.
#include "circuit/reactive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "circuit_builder.h"
#include "test_output.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::CircuitBuilder;
using testing::kInf;
using testing::kNaN;
using testing::LanesNear;
using testing::StdoutCapture;
using Levels = std::vector<std::size_t>;

// A LogProb circuit whose one target reads every leaf in each of two rows.
ReactiveCircuit<LogProb> circuit_of(const std::vector<double>& frequencies) {
  // set_frequencies below addresses leaves by the order they are added here, so leaf i is the i-th
  // frequency in every level list of these tests.
  ReactiveCircuit<LogProb> circuit(1);
  CircuitBuilder build(circuit);
  SumProduct rows(2);
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    const std::uint32_t leaf = build.add_leaf(Vector{0.1 + 0.1 * double(i)});
    build.set_frequency(leaf, frequencies[i]);
    rows[0].push_back(leaf);
    // Leaf 0 and every even leaf are read in both rows, odd leaves in row 0 only, so a leaf may be
    // read by more than one node, and at_levels still expects it at one depth.
    if (i % 2 == 0) rows[1].push_back(leaf);
  }
  // With no frequencies no target is added, so the "no leaves" case adapts a circuit without "/t",
  // and depths, which looks "/t" up, must not be called on it.
  if (!frequencies.empty()) {
    EXPECT_TRUE(circuit.add_products(rows, "/t").ok());
  }
  return circuit;
}

void set_frequencies(ReactiveCircuit<LogProb>& circuit, const std::vector<double>& frequencies) {
  CircuitBuilder build(circuit);
  for (std::uint32_t i = 0; i < frequencies.size(); ++i) build.set_frequency(i, frequencies[i]);
}

// depths lists, per leaf, the distance from the target's root to each node that reads the leaf;
// a leaf at one depth everywhere gives one entry.
std::vector<std::set<std::size_t>> depths(const ReactiveCircuit<LogProb>& circuit) {
  // The walk starts at the target's root at depth 0 and goes one deeper per outgoing edge. A node
  // reached by two paths is walked twice, so a leaf read at two depths shows as two entries of its
  // set.
  std::vector<std::set<std::size_t>> result(circuit.leafs().size());
  std::vector<std::pair<std::uint32_t, std::size_t>> todo{{circuit.target_nodes().at("/t"), 0}};
  while (!todo.empty()) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    for (const CircuitInput& in : circuit.structure().node(n)->inputs()) {
      if (in.is_leaf()) result[in.index].insert(depth);
    }
    for (std::uint32_t e : circuit.structure().outgoing(n))
      todo.push_back({circuit.structure().endpoints(e)->target, depth + 1});
  }
  return result;
}

std::vector<std::set<std::size_t>> at_levels(const Levels& levels) {
  std::vector<std::set<std::size_t>> result;
  for (std::size_t level : levels) result.push_back({level});
  return result;
}

// adapt_printing runs one adaptation and returns what it printed.
std::string adapt_printing(ReactiveCircuit<LogProb>& circuit, double bin_size, std::uint64_t number_bins) {
  StdoutCapture capture;
  circuit.adapt(bin_size, number_bins);
  return capture.text();
}

double full_value(ReactiveCircuit<LogProb>& circuit) {
  // Every node is marked invalid first, so update_invalid recomputes the target from the leaves
  // through the current structure.
  circuit.invalidate_all();
  return circuit.update_invalid()->at("/t")[0];
}

TEST(AdaptTest, TheFirstAdaptationLowersEachLeafToItsLevel) {
  ReactiveCircuit<LogProb> circuit = circuit_of({5.0, 0.5, 5.0});
  const double before = full_value(circuit);
  // With edges 1, 2 and 3, the leaves at 5.0 fall in the catch-all bin and 0.5 in the first. Of
  // these two occupied bins the faster is level 0, so 0.5 gets level 1 and is read one node below
  // the root.
  EXPECT_EQ(adapt_printing(circuit, 1.0, 3), "[0, 1, 0]\n");
  EXPECT_EQ(circuit.leaf_bins(), (Levels{0, 1, 0}));
  EXPECT_EQ(depths(circuit), at_levels({0, 1, 0}));
  // Moving leaves deeper must leave the target's value unchanged up to rounding.
  EXPECT_NEAR(full_value(circuit), before, 1e-15);

  // Unchanged frequencies: the same line, and nothing moves.
  const std::string drawn = circuit.render_dot();
  EXPECT_EQ(adapt_printing(circuit, 1.0, 3), "[0, 1, 0]\n");
  EXPECT_EQ(circuit.render_dot(), drawn);
}

TEST(AdaptTest, LaterAdaptationsMoveEachLeafByTheChangeOfItsLevel) {
  ReactiveCircuit<LogProb> circuit = circuit_of({0.5, 1.5, 5.0});
  const double before = full_value(circuit);
  // 0.5, 1.5 and 5.0 land in bins 0, 1 and 3; three occupied bins give levels 2, 1, 0.
  EXPECT_EQ(adapt_printing(circuit, 1.0, 3), "[2, 1, 0]\n");
  EXPECT_EQ(depths(circuit), at_levels({2, 1, 0}));

  set_frequencies(circuit, {5.0, 0.5, 1.5});  // 2 -> 0 (raised twice), 1 -> 2, 0 -> 1
  EXPECT_EQ(adapt_printing(circuit, 1.0, 3), "[0, 2, 1]\n");
  EXPECT_EQ(circuit.leaf_bins(), (Levels{0, 2, 1}));
  EXPECT_EQ(depths(circuit), at_levels({0, 2, 1}));
  EXPECT_NEAR(full_value(circuit), before, 1e-15);
}

TEST(AdaptTest, LeavesAddedSinceTheLastAdaptationStayAndAreRecorded) {
  ReactiveCircuit<LogProb> circuit = circuit_of({0.5, 5.0});
  EXPECT_EQ(adapt_printing(circuit, 1.0, 3), "[1, 0]\n");
  CircuitBuilder build(circuit);
  build.set_frequency(build.add_leaf(Vector{0.5}, "late"), 0.5);
  ASSERT_TRUE(circuit.add_products({{2}}, "/t").ok());
  // The late leaf at 0.5 is given level 1, both in the printed list and in leaf_bins, yet it stays
  // at depth 0. The two earlier leaves keep their depths.
  EXPECT_EQ(adapt_printing(circuit, 1.0, 3), "[1, 0, 1]\n");
  EXPECT_EQ(depths(circuit), at_levels({1, 0, 0}));
  EXPECT_EQ(circuit.leaf_bins(), (Levels{1, 0, 1}));
}

TEST(AdaptTest, EdgeCasesOfTheLevels) {
  struct Case {
    const char* name;
    std::vector<double> frequencies;
    double bin_size;
    std::uint64_t number_bins;
    const char* printed;
    Levels levels;
  };
  // In the infinity case bins 0 and 3 are occupied, so 0.5 is level 1 and 5.0 level 0; +infinity
  // takes 0 and NaN the slowest level, 1. The last case has 2^64 - 1 bins of 0.5: 0.25 lands in
  // bin 0, 1e6 in bin 1999999, and 1e300, past the last edge near 9.2e18, in the catch-all.
  const Case cases[] = {
      {"no bins: all in the catch-all", {0.5, 5.0, 50.0}, 1.0, 0, "[0, 0, 0]\n", {0, 0, 0}},
      {"no leaves", {}, 1.0, 3, "[]\n", {}},
      {"infinity fastest, NaN slowest, neither shifts", {0.5, kNaN, kInf, 5.0}, 1.0, 3, "[1, 1, 0, 0]\n", {1, 1, 0, 0}},
      {"only NaN and infinity", {kNaN, kInf}, 1.0, 3, "[0, 0]\n", {0, 0}},
      {"every bin count", {0.25, 1e6, 1e300}, 0.5, ~std::uint64_t{0}, "[2, 1, 0]\n", {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReactiveCircuit<LogProb> circuit = circuit_of(c.frequencies);
    EXPECT_EQ(adapt_printing(circuit, c.bin_size, c.number_bins), c.printed);
    EXPECT_EQ(circuit.leaf_bins(), c.levels);
    if (!c.frequencies.empty()) {
      EXPECT_EQ(depths(circuit), at_levels(c.levels));
    }
  }
}

TEST(AdaptTest, WithoutLeavesTheNextAdaptationIsAgainAFirstOne) {
  ReactiveCircuit<LogProb> circuit(1);
  // A circuit without leaves prints an empty list and records no levels.
  EXPECT_EQ(adapt_printing(circuit, 1.0, 3), "[]\n");
  EXPECT_TRUE(circuit.leaf_bins().empty());
  CircuitBuilder build(circuit);
  build.add_leaf(Vector{0.5});
  build.add_leaf(Vector{0.5});
  set_frequencies(circuit, {0.5, 5.0});
  ASSERT_TRUE(circuit.add_products({{0, 1}}, "/t").ok());
  // No leaf had a recorded level, so both leaves are moved as in a first adaptation. Leaf 0, at
  // 0.5, ends one node deeper, unlike the late leaf of
  // LeavesAddedSinceTheLastAdaptationStayAndAreRecorded.
  EXPECT_EQ(adapt_printing(circuit, 1.0, 3), "[1, 0]\n");
  EXPECT_EQ(depths(circuit), at_levels({1, 0}));
}

TEST(AdaptTest, OutputWaitingInTheCLibraryBufferComesFirst) {
  ReactiveCircuit<LogProb> circuit = circuit_of({1.0});
  StdoutCapture capture;
  std::fputs("before ", stdout);  // buffered: the capture file is not a terminal
  circuit.adapt(1.0, 3);
  // The text still buffered for standard output comes before adapt's line, so what adapt prints
  // does not overtake it.
  EXPECT_EQ(capture.text(), "before [0]\n");
}

}  // namespace
}  // namespace quorl
