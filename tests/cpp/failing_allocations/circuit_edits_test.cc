// Edits that run out of memory: add_products and append_leaf walked through every allocation they
// make, each made to fail in turn. Every failure must come back as an error that says what was
// being added, leave the circuit exactly as it was and its lock usable; then the edit succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "circuit/reactive.h"
#include "circuit_builder.h"
#include "failing_allocation.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::CircuitBuilder;
using testing::FailingAllocation;
using testing::for_each_semiring_in;
using testing::LanesNear;

// Walks past this many failures are a runaway: no edit here makes that many allocations.
constexpr std::size_t kMostAllocations = 100000;

// Snapshot: everything of a circuit that an edit could change, to compare before and after.
struct Snapshot {
  std::string dot;
  std::vector<std::string> leaf_names;
  std::vector<std::vector<double>> leaf_values;
  std::vector<std::vector<std::uint32_t>> dependents;
  std::vector<std::uint32_t> marks;  // ascending
  std::optional<CircuitLayers> layers;
  std::map<std::string, std::uint32_t> targets;
  std::size_t node_bound = 0;
  std::vector<std::uint32_t> nodes;
  std::vector<std::vector<std::vector<std::size_t>>> rows;  // per node in `nodes`
  std::vector<std::vector<std::uint32_t>> inputs;           // per node: index, memory inputs + 2^31
};

// Unchanged names the first part of the circuit that differs from the snapshot taken before.
::testing::AssertionResult Unchanged(const Snapshot& before, const Snapshot& after) {
  const std::pair<const char*, bool> parts[] = {
      {"DOT text", before.dot == after.dot},
      {"leaf names", before.leaf_names == after.leaf_names},
      {"leaf values", before.leaf_values == after.leaf_values},
      {"dependents", before.dependents == after.dependents},
      {"marks", before.marks == after.marks},
      {"layers", before.layers == after.layers},
      {"targets", before.targets == after.targets},
      {"node slots", before.node_bound == after.node_bound && before.nodes == after.nodes},
      {"rows", before.rows == after.rows},
      {"inputs", before.inputs == after.inputs},
  };
  for (const auto& [part, same] : parts) {
    if (!same) return ::testing::AssertionFailure() << "the " << part << " changed";
  }
  return ::testing::AssertionSuccess();
}

template <class S>
Snapshot take(const ReactiveCircuit<S>& circuit) {
  Snapshot shot;
  shot.dot = circuit.render_dot();
  for (const Leaf<S>& leaf : circuit.leafs()) {
    shot.leaf_names.push_back(leaf.name);
    shot.leaf_values.push_back(leaf.value.to_list());
    shot.dependents.push_back(leaf.dependents.to_vector());
  }
  shot.marks.assign(circuit.invalid_nodes().begin(), circuit.invalid_nodes().end());
  std::sort(shot.marks.begin(), shot.marks.end());
  shot.layers = circuit.layers();
  shot.targets.insert(circuit.target_nodes().begin(), circuit.target_nodes().end());
  shot.node_bound = circuit.structure().node_bound();
  shot.nodes = circuit.structure().node_indices();
  for (std::uint32_t n : shot.nodes) {
    const AlgebraicCircuit& node = *circuit.structure().node(n);
    shot.rows.push_back(testing::rows_of(node));
    std::vector<std::uint32_t>& inputs = shot.inputs.emplace_back();
    for (const CircuitInput& in : node.inputs()) inputs.push_back(in.index + (in.is_memory() ? 0x80000000u : 0u));
  }
  return shot;
}

// The probability of leaf `leaf` in lane `lane` of the fixtures below, as made.
double probability(std::uint32_t leaf, std::size_t lane) { return lane == 0 ? (leaf + 1) / 64.0 : 1.0 - leaf / 50.0; }

// expected_lanes is a target's value under LogProb, computed apart: the sum over its rows of the
// product of each row's distinct leaves, whose probabilities `p` gives per leaf and lane.
std::vector<double> expected_lanes(const SumProduct& rows, const std::vector<std::vector<double>>& p) {
  std::vector<double> lanes(2, 0.0);
  for (std::size_t lane = 0; lane < 2; ++lane) {
    for (const auto& row : rows) {
      double product = 1.0;
      for (std::uint32_t leaf : std::set<std::uint32_t>(row.begin(), row.end())) product *= p[leaf][lane];
      lanes[lane] += product;
    }
  }
  return lanes;
}

constexpr std::uint32_t kLeaves = 40;
constexpr std::uint32_t kWideRows = 4090;  // a few rows short of a second chunk

// Fixture: a LogProb circuit of two lanes and 40 leaves. With targets: "/a" (and "/a2", the same
// node) over leaves 0 to 35, wide enough for its inputs to be indexed, 4,090 rows; "/b" over
// leaves 10 to 12, in slot 2 above a vacant slot 1; evaluated once, then leaf 11 changed, so that
// layers are cached and a node is marked.
struct Fixture {
  std::shared_ptr<Mutex<ReactiveCircuit<LogProb>>> shared =
      std::make_shared<Mutex<ReactiveCircuit<LogProb>>>(std::size_t{2});
  std::map<std::string, SumProduct> rows;  // per target, every row it was given
  std::vector<std::vector<double>> p;      // per leaf, its probabilities now

  explicit Fixture(bool with_targets) {
    auto circuit = shared->lock();
    CircuitBuilder<LogProb> build(*circuit);
    for (std::uint32_t leaf = 0; leaf < kLeaves; ++leaf) {
      p.push_back({probability(leaf, 0), probability(leaf, 1)});
      build.add_leaf(Vector(p.back()), "x" + std::to_string(leaf));
    }
    if (!with_targets) return;
    for (std::uint32_t r = 0; r < kWideRows; ++r) rows["/a"].push_back({r % 36, (r * 7 + 3) % 36});
    rows["/b"] = {{10, 11}, {12}};
    EXPECT_TRUE(circuit->add_products(rows["/a"], "/a").ok());
    const std::uint32_t vacant = build.add_node();
    EXPECT_TRUE(circuit->add_products(rows["/b"], "/b").ok());
    build.remove_node(vacant);
    build.set_target("/a2", circuit->target_nodes().at("/a"));
    EXPECT_TRUE(circuit->update_invalid().ok());
    p[11] = {0.5, 0.5};
    EXPECT_TRUE(circuit->apply_leaf_value(11, Vector(p[11]), 1.0).ok());
  }
};

struct AddCase {
  const char* name;
  bool with_targets;
  const char* token;
  SumProduct rows;
  const char* message;
};

const AddCase kAddCases[] = {
    {"rows of new and known leaves crossing into a second chunk", true, "/a",
     [] {
       SumProduct rows;
       for (std::uint32_t r = 0; r < 20; ++r) rows.push_back({r + 20, (r * 3) % kLeaves, r + 20});
       return rows;
     }(),
     "out of memory while adding 20 rows of up to 3 leaves to the node of target \"/a\", which holds 4,090 rows; "
     "the circuit is unchanged"},
    {"rows of known leaves", true, "/a", {{0, 1}, {2}}, nullptr},
    {"a new node in a vacant slot below a node that reads its leaves",
     true,
     "/c",
     {{10, 36}, {1}, {}},
     "out of memory while adding 3 rows of up to 2 leaves to a new node for target \"/c\"; the circuit is unchanged"},
    {"the first node and target", false, "/t", {{0}, {1, 2}}, nullptr},
};

// expect_added checks that the rows of `row` went into the fixture's circuit: every target's
// value against the oracle, and each leaf's dependents as the graph gives them.
void expect_added(Fixture& fixture, const AddCase& row) {
  auto circuit = fixture.shared->lock();
  std::map<std::string, SumProduct> rows = fixture.rows;
  rows[row.token].insert(rows[row.token].end(), row.rows.begin(), row.rows.end());
  if (rows.contains("/a")) rows["/a2"] = rows["/a"];
  const std::vector<std::vector<std::uint32_t>> dependents = take(*circuit).dependents;
  circuit->rebuild_dependents();
  EXPECT_EQ(take(*circuit).dependents, dependents);
  circuit->invalidate_all();
  Result<TargetValues> values = circuit->update_invalid();
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), rows.size());
  for (const auto& [token, target_rows] : rows) {
    SCOPED_TRACE(token);
    const std::vector<double> expected = expected_lanes(target_rows, fixture.p);
    EXPECT_TRUE(LanesNear(values->at(token), expected, 1e-9 * std::max(1.0, expected[0])));
  }
}

TEST(CircuitEditsOutOfMemoryTest, AddProductsLeavesTheCircuitAsItWasAtEveryFailedAllocation) {
  for (const AddCase& row : kAddCases) {
    SCOPED_TRACE(row.name);
    std::size_t failures = 0;
    for (std::size_t n = 0;; ++n) {
      ASSERT_LT(n, kMostAllocations);
      SCOPED_TRACE("allocation " + std::to_string(n));
      Fixture fixture(row.with_targets);
      Status status;
      bool struck = false;
      {
        auto circuit = fixture.shared->lock();
        const Snapshot before = take(*circuit);
        {
          FailingAllocation failing(n);
          status = circuit->add_products(row.rows, row.token);
          struck = failing.struck();
        }
        if (!status.ok()) {
          ASSERT_TRUE(struck) << status.error().message;
          ++failures;
          EXPECT_EQ(status.error().kind, ErrorKind::kOutOfMemory);
          if (row.message != nullptr) {
            EXPECT_EQ(status.error().message, row.message);
          }
          EXPECT_TRUE(Unchanged(before, take(*circuit)));
          // Once memory is back, the same edit goes through.
          ASSERT_TRUE(circuit->add_products(row.rows, row.token).ok());
        }
      }
      EXPECT_FALSE(fixture.shared->is_poisoned());
      // A failure that the edit's own steps absorbed (a storage that could not shrink) is none.
      expect_added(fixture, row);
      if (!struck) break;
    }
    EXPECT_GT(failures, 0u);
  }
}

TEST(CircuitEditsOutOfMemoryTest, AppendLeafLeavesTheLeavesAsTheyWereAtEveryFailedAllocation) {
  for_each_semiring_in<Semirings>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    ReactiveCircuit<S> circuit(3);
    // 32 leaves fill the leaves' storage as it doubles, so that the next leaf moves them all.
    for (std::uint32_t leaf = 0; leaf < 32; ++leaf) {
      ASSERT_TRUE(circuit.append_leaf(Vector{0.5, 0.25, 0.125}, 0.0, "x" + std::to_string(leaf)).ok());
    }
    ASSERT_TRUE(circuit.add_products({{0, 31}}, "/t").ok());
    std::size_t failures = 0;
    for (std::size_t n = 0;; ++n) {
      ASSERT_LT(n, kMostAllocations);
      SCOPED_TRACE("allocation " + std::to_string(n));
      const Snapshot before = take(circuit);
      Vector probabilities{0.25, 0.5, 0.75};
      std::string name(40, 'n');  // longer than a string holds in place
      Result<std::uint32_t> appended = Error::out_of_memory();
      bool struck = false;
      {
        FailingAllocation failing(n);
        appended = circuit.append_leaf(std::move(probabilities), 2.0, std::move(name));
        struck = failing.struck();
      }
      if (!struck) {
        ASSERT_TRUE(appended.ok()) << appended.error().message;
        EXPECT_EQ(*appended, 32u);
        break;
      }
      ++failures;
      ASSERT_FALSE(appended.ok());
      EXPECT_EQ(appended.error().kind, ErrorKind::kOutOfMemory);
      EXPECT_EQ(appended.error().message,
                "out of memory while adding leaf 32, of 3 lanes, to the circuit; the circuit is unchanged");
      EXPECT_TRUE(Unchanged(before, take(circuit)));
    }
    // The leaf's value, and the leaves' storage when it grows.
    EXPECT_GE(failures, 2u);
    ASSERT_EQ(circuit.leafs().size(), 33u);
    EXPECT_EQ(circuit.leafs()[32].name, std::string(40, 'n'));
    EXPECT_EQ(circuit.leafs()[32].frequency, 2.0);
    EXPECT_EQ(circuit.leafs()[31].name, "x31");
    ASSERT_TRUE(circuit.add_products({{31, 32}}, "/t").ok());
    Result<TargetValues> values = circuit.update_invalid();
    ASSERT_TRUE(values.ok());
    // Lane 0: rows 0.5 x 0.5 and 0.5 x 0.25, summed (LogProb, and ProbGradient, whose lane 0 is
    // the probability), the larger product (MaxProduct), the larger minimum (Fuzzy), true.
    const double expected = S::tag == SemiringTag::kMaxProduct ? 0.25
                            : S::tag == SemiringTag::kFuzzy    ? 0.5
                            : S::tag == SemiringTag::kBoolean  ? 1.0
                                                               : 0.375;
    EXPECT_NEAR(values->at("/t")[0], expected, 1e-12);
  });
}

}  // namespace
}  // namespace quorl
