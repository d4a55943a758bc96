#include "circuit/reactive.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "circuit/vector_inputs.h"
#include "circuit_builder.h"
#include "test_models.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::Burglary;
using testing::CircuitBuilder;
using testing::for_each_semiring;
using testing::for_each_semiring_in;
using testing::LanesEqual;
using testing::LanesNear;
using testing::panic_text;

// Values of the burglary atoms as leaf pairs: lane s of each leaf is scenario s.
template <class S>
void add_burglary_leaves(ReactiveCircuit<S>& circuit, const std::vector<double>& pb, const std::vector<double>& pe) {
  CircuitBuilder build(circuit);
  for (std::size_t atom = 0; atom < 4; ++atom) {
    std::vector<double> p, q;
    for (std::size_t s = 0; s < pb.size(); ++s) {
      p.push_back(Burglary::atoms(pb[s], pe[s])[atom]);
      q.push_back(1.0 - p.back());
    }
    build.add_leaf(Vector(p));
    build.add_leaf(Vector(q));
  }
}

template <class S>
std::vector<double> expected_alarm(const std::vector<double>& pb, const std::vector<double>& pe) {
  std::vector<double> lanes;
  for (std::size_t s = 0; s < pb.size(); ++s) {
    const Burglary::Enumerated e = Burglary::enumerate(pb[s], pe[s]);
    lanes.push_back(S::tag == SemiringTag::kLogProb      ? Burglary::alarm(pb[s], pe[s])
                    : S::tag == SemiringTag::kMaxProduct ? e.best
                    : S::tag == SemiringTag::kFuzzy      ? e.degree
                                                         : e.truth);
  }
  return lanes;
}

TEST(ReactiveCircuitTest, ANewCircuitNeedsLanesAndUpdatesToNothing) {
  EXPECT_EQ(panic_text([] { ReactiveCircuit<LogProb> circuit(0); }),
            "value_size needs to be positive integer greater than 0!");
  ReactiveCircuit<LogProb> circuit(1);
  Result<TargetValues> values = circuit.update_invalid();
  ASSERT_TRUE(values.ok());
  EXPECT_TRUE(values->empty());
  ASSERT_TRUE(circuit.layers().has_value());
  EXPECT_EQ(*circuit.layers(), (ReactiveCircuit<LogProb>::Layers{{}}));
  EXPECT_TRUE(circuit.collect_frequencies().empty());
}

TEST(ReactiveCircuitTest, ALeafIsAppendedAtItsPositionWhileAnIndexIsLeft) {
  ReactiveCircuit<ProbGradient> circuit(1);
  for (std::uint32_t i = 0; i < 3; ++i) {
    Result<std::uint32_t> index = circuit.append_leaf(Vector{0.5}, 0.0, "a");
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(*index, i);
    EXPECT_EQ(circuit.leafs().back().index, i);
  }
  // A value the leaf refuses appends nothing.
  EXPECT_FALSE(circuit.append_leaf(Vector{}, 0.0, "empty").ok());
  EXPECT_EQ(circuit.leafs().size(), 3u);
  // The last leaf count that takes one more leaf, and the first that does not: leaf indices are
  // 32 bits wide and the all-ones index means none.
  EXPECT_TRUE(leaf_room(4294967293u).ok());
  const Status full = leaf_room(4294967294u);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, ErrorKind::kStop);
  EXPECT_EQ(full.error().message,
            "assertion failed: the leaf count plus one stays below 4294967295 (the leaf count is 4294967294)");
}

TEST(ReactiveCircuitTest, ThePendingWorkCountsTheRowsOfTheNodesAnUpdateWouldEvaluate) {
  // Two lanes; "/a" holds two rows, "/b" one.
  ReactiveCircuit<LogProb> circuit(2);
  CircuitBuilder build(circuit);
  build.add_leaf(Vector{0.5, 0.5});
  ASSERT_TRUE(circuit.add_products({{0}, {}}, "/a").ok());
  ASSERT_TRUE(circuit.add_products({{0}}, "/b").ok());
  EXPECT_EQ(circuit.pending_row_lanes(false, 100), std::nullopt);  // the layers are to be built
  ASSERT_TRUE(circuit.update_invalid().ok());
  EXPECT_EQ(circuit.pending_row_lanes(false, 100), 0u);
  ASSERT_TRUE(circuit.apply_leaf_value(0, Vector{0.25, 0.25}, 1.0).ok());
  EXPECT_EQ(circuit.pending_row_lanes(false, 100), 10u);  // (2 + 1) * 2 + (1 + 1) * 2
  EXPECT_EQ(circuit.pending_row_lanes(true, 100), 10u);
  ASSERT_TRUE(circuit.update_invalid().ok());
  EXPECT_EQ(circuit.pending_row_lanes(true, 100), 10u);
  // The count stops at the first node that takes it past the limit.
  EXPECT_GT(*circuit.pending_row_lanes(true, 5), 5u);
  EXPECT_LT(*circuit.pending_row_lanes(true, 5), 10u);
}

TEST(ReactiveCircuitTest, BurglaryTargetFollowsLeafChangesInEverySemiring) {
  for_each_semiring<LogProb, MaxProduct, Fuzzy, Boolean>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    std::vector<double> pb{0.3, 0.01}, pe{0.6, 0.0};
    ReactiveCircuit<S> circuit(2);
    add_burglary_leaves(circuit, pb, pe);
    ASSERT_TRUE(circuit.add_products(Burglary::rows(), "/alarm").ok());

    Result<TargetValues> first = circuit.update_invalid();
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ(first->size(), 1u);
    EXPECT_TRUE(LanesNear(first->at("/alarm"), expected_alarm<S>(pb, pe), 1e-15));
    EXPECT_TRUE(circuit.update_invalid()->empty());

    // An observation on burglary and its twin, as a listener applies it.
    pb = {0.8, 0.0};
    ASSERT_TRUE(circuit.apply_leaf_value(Burglary::kBurglary, Vector{0.8, 0.0}, 1.0).ok());
    ASSERT_TRUE(circuit.apply_leaf_value(Burglary::kBurglary + 1, Vector{0.2, 1.0}, 1.0).ok());
    Result<TargetValues> second = circuit.update_invalid();
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(LanesNear(second->at("/alarm"), expected_alarm<S>(pb, pe), 1e-15));
  });
}

TEST(ReactiveCircuitTest, BurglaryGradientsInEveryLane) {
  const double pb = 0.3, pe = 0.6;
  ReactiveCircuit<ProbGradient> circuit(9);
  CircuitBuilder build(circuit);
  const std::vector<double> atoms = Burglary::atoms(pb, pe);
  for (std::size_t leaf = 0; leaf < 8; ++leaf) {
    std::vector<double> lanes(9, 0.0);
    lanes[0] = leaf % 2 == 0 ? atoms[leaf / 2] : 1.0 - atoms[leaf / 2];
    build.add_leaf(Vector(lanes));
  }
  ASSERT_TRUE(circuit.add_products(Burglary::rows(), "/alarm").ok());
  Result<TargetValues> values = circuit.update_invalid();
  ASSERT_TRUE(values.ok());
  std::vector<double> expected{Burglary::alarm(pb, pe)};
  for (double g : Burglary::gradients(pb, pe)) expected.push_back(g);
  EXPECT_TRUE(LanesNear(values->at("/alarm"), expected, 1e-12));

  // A one-lane observation is widened to the circuit's lanes.
  ASSERT_TRUE(circuit.apply_leaf_value(Burglary::kEarthquake, Vector{0.1}, 1.0).ok());
  ASSERT_TRUE(circuit.apply_leaf_value(Burglary::kEarthquake + 1, Vector{0.9}, 1.0).ok());
  expected = {Burglary::alarm(pb, 0.1)};
  for (double g : Burglary::gradients(pb, 0.1)) expected.push_back(g);
  EXPECT_TRUE(LanesNear(circuit.update_invalid()->at("/alarm"), expected, 1e-12));
}

TEST(ReactiveCircuitTest, AddProductsBuildsAndMarksTheTargetNode) {
  ReactiveCircuit<LogProb> circuit(1);
  CircuitBuilder build(circuit);
  for (double p : {0.5, 0.25, 0.2}) build.add_leaf(Vector{p});
  ASSERT_TRUE(circuit.add_products({{2, 1, 2}, {2, 1, 2}}, "").ok());
  ASSERT_TRUE(circuit.add_products({{0}}, "").ok());
  ASSERT_TRUE(circuit.add_products({}, "/empty").ok());
  ASSERT_TRUE(circuit.add_products({{}}, "/one").ok());

  ASSERT_EQ(circuit.structure().node_count(), 3u);
  const AlgebraicCircuit& node = *circuit.target_node("");
  EXPECT_EQ(node.inputs().size(), 3u);  // leaves 2, 1, 0: each read once
  EXPECT_EQ(testing::rows_of(node), (std::vector<std::vector<std::size_t>>{{0, 1}, {0, 1}, {2}}));
  EXPECT_TRUE(circuit.target_node("/empty")->products().empty());
  const std::uint32_t shared = circuit.target_nodes().at("");
  EXPECT_EQ(circuit.leafs()[0].dependents.to_vector(), (std::vector<std::uint32_t>{shared}));
  EXPECT_EQ(circuit.leafs()[2].dependents.to_vector(), (std::vector<std::uint32_t>{shared}));
  EXPECT_EQ(circuit.invalid_nodes(),
            (HashSet<std::uint32_t>{shared, circuit.target_nodes().at("/empty"), circuit.target_nodes().at("/one")}));
  EXPECT_FALSE(circuit.layers().has_value());

  Result<TargetValues> values = circuit.update_invalid();
  ASSERT_TRUE(values.ok());
  EXPECT_TRUE(LanesNear(values->at(""), {2 * 0.25 * 0.2 + 0.5}, 1e-15));
  EXPECT_TRUE(LanesEqual(values->at("/empty"), {0.0}));
  EXPECT_TRUE(LanesEqual(values->at("/one"), {1.0}));
}

TEST(ReactiveCircuitTest, ATargetWithoutRowsIsProbabilityZeroInEverySemiring) {
  for_each_semiring_in<Semirings>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    ReactiveCircuit<S> circuit(3);
    ASSERT_TRUE(circuit.add_products({}, "/t").ok());
    EXPECT_TRUE(LanesEqual(circuit.update_invalid()->at("/t"), {0.0, 0.0, 0.0}));
  });
}

TEST(ReactiveCircuitTest, AddProductsRefusesUnknownLeavesBeforeChangingAnything) {
  ReactiveCircuit<LogProb> circuit(1);
  CircuitBuilder build(circuit);
  build.add_leaf(Vector{0.5});
  ASSERT_TRUE(circuit.add_products({{0}}, "/a").ok());
  ASSERT_TRUE(circuit.update_invalid().ok());

  Status refused = circuit.add_products({{0}, {0, 1}}, "/b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kIndexOutOfRange);
  EXPECT_EQ(refused.error().message, "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(circuit.structure().node_count(), 1u);
  EXPECT_EQ(circuit.target_nodes().count("/b"), 0u);
  EXPECT_EQ(circuit.leafs()[0].dependents.to_vector(), (std::vector<std::uint32_t>{circuit.target_nodes().at("/a")}));
  EXPECT_TRUE(circuit.invalid_nodes().empty());
  EXPECT_TRUE(circuit.layers().has_value());

  // Afterwards the circuit works as before.
  build.add_leaf(Vector{0.25});
  ASSERT_TRUE(circuit.add_products({{0, 1}}, "/b").ok());
  EXPECT_TRUE(LanesNear(circuit.update_invalid()->at("/b"), {0.125}, 1e-15));
}

// A two-level circuit: child C reads leaf 0; root P reads C's memory and leaf 1. two_level builds
// it over two new leaves of the given probabilities, without tokens, dependents computed.
struct TwoLevelShape {
  std::uint32_t child, root, edge;
};
template <class S>
TwoLevelShape two_level(ReactiveCircuit<S>& circuit, Vector below, Vector beside) {
  CircuitBuilder build(circuit);
  const std::uint32_t x = build.add_leaf(std::move(below)), y = build.add_leaf(std::move(beside));
  const std::uint32_t child = build.add_node(), root = build.add_node();
  const std::uint32_t edge = build.add_edge(root, child);
  build.add_row(child, {CircuitInput::leaf(x)});
  build.add_row(root, {CircuitInput::memory(edge), CircuitInput::leaf(y)});
  circuit.rebuild_dependents();
  return {child, root, edge};
}

// The LogProb circuit of that shape over 0.5 and 0.25, its root carrying two tokens.
struct TwoLevel {
  ReactiveCircuit<LogProb> circuit{1};
  CircuitBuilder<LogProb> build{circuit};
  TwoLevelShape shape = two_level(circuit, Vector{0.5}, Vector{0.25});
  std::uint32_t child = shape.child, root = shape.root, edge = shape.edge;

  TwoLevel() {
    build.set_target("/top", root);
    build.set_target("/also", root);
  }
};

TEST(ReactiveCircuitTest, UpdatesEvaluateOnlyMarkedNodesBottomUp) {
  TwoLevel t;
  t.circuit.invalidate_all();
  Result<TargetValues> full = t.circuit.update_invalid();
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->size(), 2u);
  EXPECT_TRUE(LanesNear(full->at("/top"), {0.125}, 1e-15));
  EXPECT_TRUE(LanesEqual(full->at("/also"), full->at("/top").to_list()));
  EXPECT_EQ(*t.circuit.layers(), (ReactiveCircuit<LogProb>::Layers{{t.child}, {t.root}}));

  // A marked child under an unmarked parent: the memory changes, nothing is reported.
  const Vector held_memory = *t.circuit.structure().edge(t.edge);
  t.build.set_leaf_value(0, Vector{0.8});
  t.build.mark({t.child, 999});
  Result<TargetValues> partial = t.circuit.update_invalid();
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->empty());
  EXPECT_TRUE(LanesNear(*t.circuit.structure().edge(t.edge), {std::log(0.8)}, 1e-15));
  EXPECT_TRUE(LanesNear(held_memory, {std::log(0.5)}, 1e-15));  // an earlier holder keeps its lanes

  // The parent picks the memory up when it is marked.
  t.build.mark({t.root});
  EXPECT_TRUE(LanesNear(t.circuit.update_invalid()->at("/top"), {0.2}, 1e-15));

  // A leaf change marks child and root; the root reads the memory written in the same update.
  ASSERT_TRUE(t.circuit.apply_leaf_value(0, Vector{0.4}, 1.0).ok());
  EXPECT_TRUE(LanesNear(t.circuit.update_invalid()->at("/also"), {0.1}, 1e-15));
}

TEST(ReactiveCircuitTest, MarksOfRemovedNodesAreDropped) {
  TwoLevel t;
  const std::uint32_t extra = t.build.add_node();
  t.build.remove_node(extra);
  // An index far past every slot; not near 2^32, as marks take a flag per index up to the
  // highest, and gigabytes of flags get this test killed under the sanitizers.
  t.build.mark({extra, t.root, 1000000u});
  Result<TargetValues> values = t.circuit.update_invalid();
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->size(), 2u);
  EXPECT_TRUE(t.circuit.invalid_nodes().empty());
}

TEST(ReactiveCircuitTest, AFailingEvaluationKeepsTheMarksAndWritesNothing) {
  // A three-lane leaf cannot be combined with two lanes.
  ReactiveCircuit<Fuzzy> circuit(2);
  const auto [child, root, edge] = two_level(circuit, Vector{0.5, 0.5}, Vector{0.5, 0.5, 0.5});
  CircuitBuilder(circuit).set_target("/t", root);

  Mutex<ReactiveCircuit<Fuzzy>*> lock(&circuit);
  {
    auto held = lock.lock();
    (*held)->invalidate_all();
    Result<TargetValues> failed = (*held)->update_invalid();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, ErrorKind::kShapeMismatch);
    EXPECT_EQ(failed.error().message,
              "shape mismatch: expected 2 lanes but the value has 3 (leaf 1 \"\" in target \"/t\")");
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(circuit.invalid_nodes(), (HashSet<std::uint32_t>{child, root}));
  EXPECT_TRUE(LanesEqual(*circuit.structure().edge(edge), {0.5, 0.5}));  // layer 0 was sound

  // Once the leaf has the circuit's lanes, the retried update succeeds.
  ASSERT_TRUE(circuit.apply_leaf_value(1, Vector{0.3, 0.9}, 1.0).ok());
  Result<TargetValues> retried = lock.lock().operator*()->update_invalid();
  ASSERT_TRUE(retried.ok()) << retried.error().message;
  EXPECT_TRUE(LanesEqual(retried->at("/t"), {0.3, 0.5}));
  EXPECT_TRUE(circuit.invalid_nodes().empty());
}

TEST(ReactiveCircuitTest, AFailureBelowTheTargetsNamesTheLeafTheNodeAndTheTargetsAbove) {
  ReactiveCircuit<Fuzzy> circuit(2);
  const auto [child, root, edge] = two_level(circuit, Vector{0.5, 0.5, 0.5}, Vector{0.5, 0.5});
  CircuitBuilder build(circuit);
  build.set_target("/b", root);
  build.set_target("/a", root);
  circuit.invalidate_all();
  Result<TargetValues> failed = circuit.update_invalid();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "shape mismatch: expected 2 lanes but the value has 3 (leaf 0 \"\" in node " +
                                        std::to_string(child) + " under targets \"/a\", \"/b\")");
  static_cast<void>(edge);
}

TEST(ReactiveCircuitTest, AFailedAllocationIsReturnedWithTheMarksKeptAndTheLockUsable) {
  // 2^61 lanes cannot be allocated (their byte count overflows, so the request never reaches an
  // allocator, sanitizers' included): evaluation fails before it writes anything.
  auto shared = std::make_shared<Mutex<ReactiveCircuit<LogProb>>>(std::size_t{1} << 61);
  {
    auto circuit = shared->lock();
    ASSERT_TRUE(circuit->add_products({{}}, "t").ok());
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<TargetValues> failed = circuit->update_invalid();
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().kind, ErrorKind::kOutOfMemory);
      EXPECT_EQ(circuit->invalid_nodes(), (HashSet<std::uint32_t>{0}));
    }
  }
  EXPECT_FALSE(shared->is_poisoned());
}

TEST(ReactiveCircuitTest, ACycleStopsTheUpdateAndPoisonsTheLock) {
  auto shared = std::make_shared<Mutex<ReactiveCircuit<LogProb>>>(std::size_t{1});
  {
    auto circuit = shared->lock();
    CircuitBuilder build(*circuit);
    const std::uint32_t a = build.add_node(), b = build.add_node();
    build.add_edge(a, b);
    build.add_edge(b, a);
    EXPECT_EQ(panic_text([&] { circuit->invalidate_all(); }), kNotADagMessage);
    EXPECT_TRUE(circuit->invalid_nodes().empty());
    build.mark({a});
  }
  EXPECT_EQ(panic_text([&] {
              auto circuit = shared->lock();
              circuit->update_invalid().ok();
            }),
            kNotADagMessage);
  EXPECT_TRUE(shared->is_poisoned());
  EXPECT_EQ(panic_text([&] { shared->lock(); }), kPoisonedLockMessage);
}

// `count` targets "/t<k>" in one layer, target k reading leaf k of probability (k + 1) / 100 in
// both lanes under Fuzzy.
struct FlatTargets {
  ReactiveCircuit<Fuzzy> circuit{2};
  std::vector<std::uint32_t> nodes;

  explicit FlatTargets(std::size_t count) {
    CircuitBuilder build(circuit);
    for (std::size_t k = 0; k < count; ++k) {
      const double p = static_cast<double>(k + 1) / 100;
      build.add_leaf(Vector{p, p});
      EXPECT_TRUE(circuit.add_products({{static_cast<std::uint32_t>(k)}}, "/t" + std::to_string(k)).ok());
      nodes.push_back(circuit.target_nodes().at("/t" + std::to_string(k)));
    }
  }
  static double value(std::size_t k) { return static_cast<double>(k + 1) / 100; }
};

TEST(ReactiveCircuitTest, APartOfALayerIsReportedInNodeOrderWhateverTheOrderOfMarking) {
  // Marks on 3 and on 60 of 80 nodes, each set marked from the highest node down.
  for (std::size_t marked : {3u, 60u}) {
    SCOPED_TRACE(marked);
    FlatTargets t(80);
    ASSERT_TRUE(t.circuit.update_invalid().ok());
    std::vector<std::size_t> chosen;
    for (std::size_t k = 0; k < marked; ++k) chosen.push_back(79 - k * 79 / marked);
    CircuitBuilder build(t.circuit);
    for (std::size_t k : chosen) build.mark({t.nodes[k]});

    Result<TargetValues> values = t.circuit.update_invalid();
    ASSERT_TRUE(values.ok());
    ASSERT_EQ(values->size(), marked);
    std::vector<std::uint32_t> order;
    for (const auto& [token, value] : *values) {
      const std::size_t k = std::stoul(token.substr(2));
      order.push_back(t.nodes[k]);
      EXPECT_TRUE(LanesEqual(value, {FlatTargets::value(k), FlatTargets::value(k)})) << token;
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
}

TEST(ReactiveCircuitTest, AHeldResultAndValuesCopiedOutKeepTheirLanesAcrossLaterUpdates) {
  FlatTargets t(300);
  Result<TargetValues> held = t.circuit.update_invalid();
  ASSERT_TRUE(held.ok());
  Vector copied = held->at("/t7");
  {
    Result<TargetValues> dropped = (t.circuit.invalidate_all(), t.circuit.update_invalid());
    ASSERT_TRUE(dropped.ok());
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(t.circuit.apply_leaf_value(7, Vector{0.5, 0.25}, 1.0 + round).ok());
    t.circuit.invalidate_all();
    Result<TargetValues> later = t.circuit.update_invalid();
    ASSERT_TRUE(later.ok());
    EXPECT_TRUE(LanesEqual(later->at("/t7"), {0.5, 0.25}));
    if (round == 0) copied = later->at("/t7");
  }
  EXPECT_TRUE(LanesEqual(held->at("/t7"), {FlatTargets::value(7), FlatTargets::value(7)}));
  EXPECT_TRUE(LanesEqual(copied, {0.5, 0.25}));

  // A new target rebuilds the token table; the held result keeps its tokens.
  ASSERT_TRUE(t.circuit.add_products({{3}}, "/new").ok());
  Result<TargetValues> rebuilt = t.circuit.update_invalid();
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_TRUE(LanesEqual(rebuilt->at("/new"), {FlatTargets::value(3), FlatTargets::value(3)}));
  EXPECT_EQ(held->size(), 300u);
  EXPECT_EQ(held->begin()->first, "/t0");
  EXPECT_FALSE(held->contains("/new"));
}

TEST(ReactiveCircuitTest, AFailureInALayerOnThePoolLeavesEveryMemoryAsItWasAndNamesTheFirstNode) {
  // 400 children under one parent each, the first under a second parent too; two children read
  // a three-lane leaf, which cannot be combined with two lanes. Every memory keeps its zero.
  constexpr std::size_t kChildren = 400;
  ReactiveCircuit<Fuzzy> circuit(2);
  CircuitBuilder build(circuit);
  const std::uint32_t wide = build.add_leaf(Vector{0.5, 0.5}), misfit = build.add_leaf(Vector{0.5, 0.5, 0.5});
  std::vector<std::uint32_t> children, edges;
  for (std::size_t k = 0; k < kChildren; ++k) {
    const std::uint32_t child = build.add_node(), parent = build.add_node();
    edges.push_back(build.add_edge(parent, child));
    build.add_row(child, {CircuitInput::leaf(k == 123 || k == 321 ? misfit : wide)});
    build.add_row(parent, {CircuitInput::memory(edges.back())});
    children.push_back(child);
  }
  const std::uint32_t second_parent = build.add_node();
  const std::uint32_t second_edge = build.add_edge(second_parent, children[0]);
  build.add_row(second_parent, {CircuitInput::memory(second_edge)});
  circuit.rebuild_dependents();
  circuit.invalidate_all();
  Result<TargetValues> failed = circuit.update_invalid();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "shape mismatch: expected 2 lanes but the value has 3 (leaf 1 \"\" in node " +
                                        std::to_string(children[123]) + ")");
  for (std::uint32_t edge : edges) ASSERT_TRUE(LanesEqual(*circuit.structure().edge(edge), {0.0, 0.0}));
  EXPECT_TRUE(LanesEqual(*circuit.structure().edge(second_edge), {0.0, 0.0}));
  EXPECT_EQ(circuit.invalid_nodes().size(), 2 * kChildren + 1);

  // Once the leaf has two lanes, every memory takes its child's value.
  ASSERT_TRUE(circuit.apply_leaf_value(misfit, Vector{0.25, 0.75}, 1.0).ok());
  ASSERT_TRUE(circuit.update_invalid().ok());
  for (std::size_t k = 0; k < kChildren; ++k) {
    const bool misfit_leaf = k == 123 || k == 321;
    ASSERT_TRUE(
        LanesEqual(*circuit.structure().edge(edges[k]), misfit_leaf ? std::vector{0.25, 0.75} : std::vector{0.5, 0.5}));
  }
  EXPECT_TRUE(LanesEqual(*circuit.structure().edge(second_edge), {0.5, 0.5}));
}

TEST(ReactiveCircuitTest, AFailedAllocationOnThePoolIsReturnedWithTheMarksKept) {
  // Enough rows that the layer goes to the pool; the tasks carry bad_alloc back.
  ReactiveCircuit<LogProb> circuit(std::size_t{1} << 61);
  for (const char* token : {"a", "b", "c", "d"}) ASSERT_TRUE(circuit.add_products({{}}, token).ok());
  const NodeMarks marked = circuit.invalid_nodes();
  Result<TargetValues> failed = circuit.update_invalid();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::kOutOfMemory);
  EXPECT_EQ(circuit.invalid_nodes(), marked);
}

// expect_sequential checks that every reported target holds, bit for bit, what evaluating its
// node alone, on the circuit's leaf values, gives.
template <class S>
void expect_sequential(const ReactiveCircuit<S>& circuit, const TargetValues& values) {
  VectorInputs inputs;
  for (const Leaf<S>& leaf : circuit.leafs()) inputs.leaves.push_back(leaf.value);
  for (const auto& [token, value] : values) {
    Result<Vector> serial = circuit.target_node(token)->template evaluate<S>(inputs);
    ASSERT_TRUE(serial.ok()) << token;
    ASSERT_TRUE(LanesEqual(value, S::to_probability(*serial).to_list())) << token;
  }
}

// RandomLeaves: a circuit of `count` leaves, each lane a probability drawn between `low` and
// `high`; 4 lanes, or under ProbGradient a gradient lane for every leaf.
template <class S>
struct RandomLeaves {
  RandomLeaves(std::uint32_t count, std::uint64_t seed, double low, double high)
      : lanes(S::tag == SemiringTag::kProbGradient ? count + 1 : 4), random(seed), circuit(lanes), build(circuit) {
    std::uniform_real_distribution<double> unit(low, high);
    for (std::uint32_t leaf = 0; leaf < count; ++leaf) {
      std::vector<double> p(lanes);
      for (double& lane : p) lane = unit(random);
      build.add_leaf(Vector(p));
      probabilities.push_back(p);
    }
  }

  std::size_t lanes;
  std::mt19937_64 random;
  ReactiveCircuit<S> circuit;
  CircuitBuilder<S> build;
  std::vector<std::vector<double>> probabilities;  // per leaf, per lane
};

// A layer of 5000 targets over 64 leaves, each target a few random rows of three leaves.
template <class S>
void check_wide_layer() {
  constexpr std::uint32_t kLeaves = 64;
  constexpr std::size_t kTargets = 5000;
  constexpr std::uint32_t kChanged = 7;
  RandomLeaves<S> leaves(kLeaves, 42, 0.0, 1.0);
  auto& [lanes, random, circuit, build, probabilities] = leaves;
  std::uniform_int_distribution<std::uint32_t> pick(0, kLeaves - 1);
  std::set<std::string> reading_changed;
  for (std::size_t target = 0; target < kTargets; ++target) {
    const std::string token = "/t" + std::to_string(target);
    SumProduct rows(1 + target % 4);
    for (auto& row : rows) {
      row = {pick(random), pick(random), pick(random)};
      if (std::find(row.begin(), row.end(), kChanged) != row.end()) reading_changed.insert(token);
    }
    ASSERT_TRUE(circuit.add_products(rows, token).ok());
  }
  Result<TargetValues> values = circuit.update_invalid();
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), std::size_t{kTargets});
  expect_sequential(circuit, *values);

  // One leaf change re-evaluates exactly the targets that read it.
  ASSERT_TRUE(circuit.apply_leaf_value(kChanged, Vector::filled(lanes, 0.0), 1.0).ok());
  Result<TargetValues> reactive = circuit.update_invalid();
  ASSERT_TRUE(reactive.ok());
  std::set<std::string> reported;
  for (const auto& [token, value] : *reactive) reported.insert(token);
  EXPECT_EQ(reported, reading_changed);
  expect_sequential(circuit, *reactive);
}

// The worker limit of a run; 0 stands for every worker the machine has.
class WideLayerTest : public ::testing::TestWithParam<int> {
 protected:
  // limit_workers holds the pool to the run's worker limit while the control it returns lives.
  tbb::global_control limit_workers() const {
    const int workers = GetParam() == 0 ? tbb::info::default_concurrency() : GetParam();
    return tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
  }
};

TEST_P(WideLayerTest, MatchesSequentialEvaluationInEverySemiring) {
  const tbb::global_control limit = limit_workers();
  for_each_semiring_in<Semirings>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    check_wide_layer<S>();
  });
}

// One target of many rows over 48 leaves, each row three random leaves: its rows are summed in
// chunks on the pool. Its value, in full and after one leaf change, is what evaluating the node
// alone (its chunks in order on one thread) gives, bit for bit; under LogProb it is also the
// direct sum of the rows' products, in long double.
template <class S>
void check_wide_node() {
  constexpr std::uint32_t kLeaves = 48;
  constexpr std::uint32_t kChanged = 5;
  RandomLeaves<S> leaves(kLeaves, 7, 0.05, 0.95);
  auto& [lanes, random, circuit, build, probabilities] = leaves;
  std::uniform_int_distribution<std::uint32_t> pick(0, kLeaves - 1);
  SumProduct rows(5 * AlgebraicCircuit::kChunkRows + 77);
  for (auto& row : rows) row = {pick(random), pick(random), pick(random)};
  ASSERT_TRUE(circuit.add_products(rows, "/wide").ok());

  auto expect_direct_sum = [&](const TargetValues& values) {
    if constexpr (S::tag == SemiringTag::kLogProb) {
      std::vector<double> direct;
      for (std::size_t k = 0; k < lanes; ++k) {
        long double total = 0.0L;
        for (const auto& row : rows) {
          long double product = 1.0L;
          for (std::uint32_t leaf : std::set<std::uint32_t>(row.begin(), row.end())) product *= probabilities[leaf][k];
          total += product;
        }
        direct.push_back(static_cast<double>(total));
      }
      EXPECT_TRUE(LanesNear(values.at("/wide"), direct, 1e-12 * direct[0]));
    }
  };
  Result<TargetValues> values = circuit.update_invalid();
  ASSERT_TRUE(values.ok());
  expect_sequential(circuit, *values);
  expect_direct_sum(*values);

  const std::vector<double> changed(lanes, 0.0);
  probabilities[kChanged] = changed;
  ASSERT_TRUE(circuit.apply_leaf_value(kChanged, Vector(changed), 1.0).ok());
  Result<TargetValues> reactive = circuit.update_invalid();
  ASSERT_TRUE(reactive.ok());
  ASSERT_EQ(reactive->size(), 1u);
  expect_sequential(circuit, *reactive);
  expect_direct_sum(*reactive);
}

TEST_P(WideLayerTest, AWideNodeMatchesSequentialEvaluationInEverySemiring) {
  const tbb::global_control limit = limit_workers();
  for_each_semiring_in<Semirings>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    check_wide_node<S>();
  });
}

TEST_P(WideLayerTest, AFailingChunkOfAWideNodeWritesNothingAndNamesTheFirstRow) {
  // A Fuzzy node of four chunks under a parent: the last row of its second chunk reads a
  // four-lane leaf and the first row of its third a three-lane leaf, neither of which combines
  // with two lanes. The first in row order is reported; the memory keeps its zero.
  const tbb::global_control limit = limit_workers();
  constexpr std::size_t kChunk = AlgebraicCircuit::kChunkRows;
  ReactiveCircuit<Fuzzy> circuit(2);
  CircuitBuilder build(circuit);
  const std::uint32_t wide = build.add_leaf(Vector{0.5, 0.25}), narrow = build.add_leaf(Vector{0.5, 0.5, 0.5, 0.5}),
                      three = build.add_leaf(Vector{0.5, 0.5, 0.5});
  const std::uint32_t parent = build.add_node(), node = build.add_node();
  const std::uint32_t edge = build.add_edge(parent, node);
  build.add_row(parent, {CircuitInput::memory(edge)});
  for (std::size_t r = 0; r < 3 * kChunk + 10; ++r) {
    build.add_row(node, {CircuitInput::leaf(r == 2 * kChunk - 1 ? narrow : r == 2 * kChunk ? three : wide)});
  }
  build.set_target("/t", parent);
  circuit.rebuild_dependents();
  circuit.invalidate_all();
  const NodeMarks marked = circuit.invalid_nodes();
  Result<TargetValues> failed = circuit.update_invalid();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "shape mismatch: expected 2 lanes but the value has 4 (leaf 1 \"\" in node " +
                                        std::to_string(node) + " under target \"/t\")");
  EXPECT_TRUE(LanesEqual(*circuit.structure().edge(edge), {0.0, 0.0}));
  EXPECT_EQ(circuit.invalid_nodes(), marked);

  // With both leaves of two lanes, the node's value is the greatest row's.
  build.set_leaf_value(narrow, Vector{0.75, 0.125});
  build.set_leaf_value(three, Vector{0.25, 0.5});
  Result<TargetValues> values = circuit.update_invalid();
  ASSERT_TRUE(values.ok());
  EXPECT_TRUE(LanesEqual(*circuit.structure().edge(edge), {0.75, 0.5}));
  EXPECT_TRUE(LanesEqual(values->at("/t"), {0.75, 0.5}));
}

// ManyChildren: a target whose every row reads a leaf and the memory of a child of its own, the
// child's one row two leaves, as adaptation leaves a compiled model: the target resolves its
// inputs in blocks on the pool. Row `bad_row`, when given, reads a leaf past the leaves.
template <class S>
struct ManyChildren {
  static constexpr std::uint32_t kLeaves = 24;
  static constexpr std::uint32_t kBadLeaf = 1000;
  RandomLeaves<S> leaves;
  std::uint32_t root;
  std::vector<std::array<std::uint32_t, 3>> rows;  // per row: its leaf, then its child's two
  std::vector<std::uint32_t> edges;                // per row: the edge of its child

  explicit ManyChildren(std::size_t count, std::optional<std::size_t> bad_row = std::nullopt)
      : leaves(kLeaves, 11, 0.05, 0.95) {
    CircuitBuilder<S>& build = leaves.build;
    std::uniform_int_distribution<std::uint32_t> pick(0, kLeaves - 1);
    root = build.add_node();
    for (std::size_t r = 0; r < count; ++r) {
      std::array<std::uint32_t, 3> row{pick(leaves.random), pick(leaves.random), pick(leaves.random)};
      if (r == bad_row) row[0] = kBadLeaf;
      const std::uint32_t child = build.add_node();
      edges.push_back(build.add_edge(root, child));
      build.add_row(child, {CircuitInput::leaf(row[1]), CircuitInput::leaf(row[2])});
      build.add_row(root, {CircuitInput::leaf(row[0]), CircuitInput::memory(edges.back())});
      rows.push_back(row);
    }
    build.set_target("/root", root);
    leaves.circuit.rebuild_dependents();
    leaves.circuit.invalidate_all();
  }

  // expect_values checks the reported value against the target evaluated alone, its inputs read
  // one by one on one thread (bit for bit), and under LogProb against the direct sum of the rows'
  // products, in long double.
  void expect_values(const TargetValues& values) const {
    const ReactiveCircuit<S>& circuit = leaves.circuit;
    VectorInputs inputs;
    for (const Leaf<S>& leaf : circuit.leafs()) inputs.leaves.push_back(leaf.value);
    inputs.memories.resize(circuit.structure().edge_bound());
    for (std::uint32_t e : circuit.structure().edge_indices()) inputs.memories[e] = *circuit.structure().edge(e);
    Result<Vector> serial = circuit.target_node("/root")->template evaluate<S>(inputs);
    ASSERT_TRUE(serial.ok());
    ASSERT_TRUE(LanesEqual(values.at("/root"), S::to_probability(*serial).to_list()));
    if constexpr (S::tag == SemiringTag::kLogProb) {
      std::vector<double> direct;
      for (std::size_t k = 0; k < leaves.lanes; ++k) {
        long double total = 0.0L;
        for (const auto& [a, b, c] : rows) {
          long double product = leaves.probabilities[a][k] * leaves.probabilities[b][k];
          if (c != b) product *= leaves.probabilities[c][k];
          total += product;
        }
        direct.push_back(static_cast<double>(total));
      }
      EXPECT_TRUE(LanesNear(values.at("/root"), direct, 1e-12 * direct[0]));
    }
  }
};

TEST_P(WideLayerTest, ANodeOfManyChildrenMatchesSequentialEvaluationInEverySemiring) {
  const tbb::global_control limit = limit_workers();
  for_each_semiring_in<Semirings>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    ManyChildren<S> tree(3 * AlgebraicCircuit::kInputBlock + 77);
    ASSERT_GT(tree.leaves.circuit.target_node("/root")->inputs().size(), 3 * AlgebraicCircuit::kInputBlock);
    Result<TargetValues> values = tree.leaves.circuit.update_invalid();
    ASSERT_TRUE(values.ok());
    tree.expect_values(*values);

    // A leaf of the target's rows changes: the target alone is evaluated, reading the memories.
    constexpr std::uint32_t kChanged = 5;
    const std::vector<double> changed(tree.leaves.lanes, 0.0);
    tree.leaves.probabilities[kChanged] = changed;
    ASSERT_TRUE(tree.leaves.circuit.apply_leaf_value(kChanged, Vector(changed), 1.0).ok());
    Result<TargetValues> reactive = tree.leaves.circuit.update_invalid();
    ASSERT_TRUE(reactive.ok());
    ASSERT_EQ(reactive->size(), 1u);
    tree.expect_values(*reactive);
  });
}

TEST_P(WideLayerTest, ABadInputOfANodeOfManyChildrenNamesTheFirstInInputOrder) {
  // Two bad inputs in different blocks of the target's inputs: the memory of an edge whose child
  // is gone (row 6000, in the second block) and a leaf past the leaves (read first by row 100, in
  // the first block, or by the last row, in the fourth). The first in input order is reported,
  // whichever block ends first; the marks are kept and the memories stay as they were.
  const tbb::global_control limit = limit_workers();
  constexpr std::size_t kRows = 3 * AlgebraicCircuit::kInputBlock;
  struct Case {
    std::size_t bad_row;
    std::string message;
  };
  const Case cases[] = {
      {100, "index out of bounds: the len is 24 but the index is 1000 (target \"/root\")"},
      {kRows - 1, "absent value: edge EDGE has no memory (target \"/root\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad_row);
    ManyChildren<LogProb> tree(kRows, c.bad_row);
    ReactiveCircuit<LogProb>& circuit = tree.leaves.circuit;
    const std::uint32_t gone = tree.edges[6000];
    tree.leaves.build.remove_node(circuit.structure().endpoints(gone)->target);
    const NodeMarks marked = circuit.invalid_nodes();
    Result<TargetValues> failed = circuit.update_invalid();
    ASSERT_FALSE(failed.ok());
    std::string expected = c.message;
    if (const std::size_t at = expected.find("EDGE"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(gone));
    }
    EXPECT_EQ(failed.error().message, expected);
    EXPECT_EQ(circuit.invalid_nodes(), marked);
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, WideLayerTest, ::testing::Values(1, 2, 0),
                         [](const ::testing::TestParamInfo<int>& run) {
                           return run.param == 0 ? std::string("All") : std::to_string(run.param);
                         });

TEST(ReactiveCircuitTest, CollectFrequenciesListsEveryLeafInOrder) {
  ReactiveCircuit<Boolean> circuit(1);
  CircuitBuilder build(circuit);
  for (double p : {0.0, 1.0, 0.0}) build.add_leaf(Vector{p});
  ASSERT_TRUE(circuit.apply_leaf_value(2, Vector{1.0}, 10.0).ok());
  ASSERT_TRUE(circuit.apply_leaf_value(2, Vector{0.0}, 11.0).ok());
  const std::vector<double> frequencies = circuit.collect_frequencies();
  ASSERT_EQ(frequencies.size(), 3u);
  EXPECT_EQ(frequencies[0], 0.0);
  EXPECT_EQ(frequencies[1], 0.0);
  EXPECT_NEAR(frequencies[2], 1.00038, 5e-6);
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

// settled() is what a reader without the lock learns: true exactly when an update would find
// nothing to evaluate.
TEST(ReactiveCircuitTest, SettledMeansAnUpdateWouldEvaluateNothing) {
  ReactiveCircuit<LogProb> circuit(1);
  CircuitBuilder<LogProb> build(circuit);
  const std::uint32_t a = build.add_leaf(Vector{0.5});
  const std::uint32_t b = build.add_leaf(Vector{0.25});
  EXPECT_FALSE(circuit.settled());  // no layers yet
  ASSERT_TRUE(circuit.add_products({{a}, {b}}, "/t").ok());
  EXPECT_FALSE(circuit.settled());
  auto settle = [&] {
    Result<TargetValues> values = circuit.update_invalid();
    ASSERT_TRUE(values.ok());
    EXPECT_TRUE(circuit.settled());
    EXPECT_TRUE(circuit.update_invalid()->empty());
  };
  settle();
  ASSERT_TRUE(circuit.apply_leaf_value(a, Vector{0.75}, 1.0).ok());
  EXPECT_FALSE(circuit.settled());
  settle();
  ASSERT_TRUE(circuit.apply_leaf_value(a, Vector{0.7501}, 2.0).ok());  // within the tolerance
  EXPECT_TRUE(circuit.settled());
  ASSERT_TRUE(circuit.lower_leaf(b).ok());
  EXPECT_FALSE(circuit.settled());
  settle();
  circuit.invalidate_all();
  EXPECT_FALSE(circuit.settled());
  settle();
}

}  // namespace
}  // namespace quorl
