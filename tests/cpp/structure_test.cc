// Lowering and raising leaves: the worked shapes of each edit, refusals, and a seeded property
// test over random circuits in every semiring.
#include "circuit/reactive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "circuit/node_dot.h"
#include "circuit_builder.h"
#include "test_output.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::CircuitBuilder;
using testing::for_each_semiring_in;
using testing::LanesEqual;
using testing::LanesNear;
using testing::panic_text;

CircuitInput L(std::uint32_t leaf) { return CircuitInput::leaf(leaf); }
CircuitInput M(std::uint32_t edge) { return CircuitInput::memory(edge); }

// Hand builds circuits node by node, edge by edge and row by row.
template <class S = LogProb>
struct Hand {
  ReactiveCircuit<S> circuit;

  explicit Hand(const std::vector<double>& leaf_probabilities, std::size_t lanes = 1) : circuit(lanes) {
    for (double p : leaf_probabilities) build().add_leaf(Vector::filled(lanes, p));
  }
  // A builder made on each use, so that a moved Hand builds its own circuit.
  CircuitBuilder<S> build() { return CircuitBuilder<S>(circuit); }
  std::uint32_t node() { return build().add_node(); }
  std::uint32_t edge(std::uint32_t parent, std::uint32_t child) { return build().add_edge(parent, child); }
  void row(std::uint32_t n, const std::vector<CircuitInput>& inputs) { build().add_row(n, inputs); }
  // done names the target, computes the dependents and settles every value.
  void done(std::uint32_t target) {
    build().set_target("/t", target);
    circuit.rebuild_dependents();
    circuit.invalidate_all();
    ASSERT_TRUE(circuit.update_invalid().ok());
  }
  const AlgebraicCircuit& at(std::uint32_t n) const { return *circuit.structure().node(n); }
};

// lone_leaf_root is a target whose only row is [x], x with probability 0.3.
Hand<> lone_leaf_root() {
  Hand<> h({0.3});
  h.row(h.node(), {L(0)});
  h.done(0);
  return h;
}

// rows_text writes each row as its input tokens, space-separated, in row order.
std::vector<std::string> rows_text(const AlgebraicCircuit& node) {
  std::vector<std::string> rows;
  for (const AlgebraicCircuit::Row& row : node.products()) {
    std::string text;
    for (std::size_t position : row) {
      if (!text.empty()) text += ' ';
      append_input_token(text, node.input(position));
    }
    rows.push_back(text);
  }
  return rows;
}

template <class S>
TargetValues full_update(ReactiveCircuit<S>& circuit) {
  circuit.invalidate_all();
  Result<TargetValues> values = circuit.update_invalid();
  EXPECT_TRUE(values.ok()) << values.error().message;
  return values.ok() ? *values : TargetValues{};
}

std::uint32_t child_of(const ReactiveCircuit<LogProb>& circuit, std::uint32_t edge) {
  return circuit.structure().endpoints(edge)->target;
}

// ---- Lowering ----------------------------------------------------------------------------------

TEST(LowerLeafTest, ARootRowMovesIntoANewChildThatOnlyAFullUpdateReports) {
  Hand h = lone_leaf_root();
  const std::uint32_t root = 0;

  ASSERT_TRUE(h.circuit.lower_leaf(0).ok());
  ASSERT_EQ(h.at(root).inputs(), (std::vector<CircuitInput>{M(0)}));
  EXPECT_EQ(rows_text(h.at(root)), (std::vector<std::string>{"M0"}));
  const std::uint32_t child = child_of(h.circuit, 0);
  EXPECT_EQ(rows_text(h.at(child)), (std::vector<std::string>{"L0"}));
  EXPECT_TRUE(LanesEqual(*h.circuit.structure().edge(0), {-testing::kInf}));
  EXPECT_EQ(h.circuit.invalid_nodes(), (HashSet<std::uint32_t>{child}));
  EXPECT_FALSE(h.circuit.layers().has_value());
  EXPECT_EQ(h.circuit.leafs()[0].dependents.to_vector(), (std::vector<std::uint32_t>{root, child}));

  Result<TargetValues> reactive = h.circuit.update_invalid();
  ASSERT_TRUE(reactive.ok());
  EXPECT_TRUE(reactive->empty());
  EXPECT_TRUE(LanesNear(*h.circuit.structure().edge(0), {std::log(0.3)}, 1e-15));
  EXPECT_TRUE(LanesNear(full_update(h.circuit).at("/t"), {0.3}, 1e-15));
}

TEST(LowerLeafTest, TheLeafJoinsEveryRowOfTheChildReadByTheRow) {
  // Row [a, x, M] over child C with rows [b] and [c].
  Hand h({0.5, 0.4, 0.3, 0.2});
  const std::uint32_t n = h.node(), c = h.node();
  const std::uint32_t e = h.edge(n, c);
  h.row(n, {L(0), L(1), M(e)});
  h.row(c, {L(2)});
  h.row(c, {L(3)});
  h.done(n);

  ASSERT_TRUE(h.circuit.lower_leaf(1).ok());
  EXPECT_EQ(rows_text(h.at(n)), (std::vector<std::string>{"L0 M0"}));
  EXPECT_EQ(rows_text(h.at(c)), (std::vector<std::string>{"L2 L1", "L3 L1"}));
  EXPECT_EQ(h.circuit.invalid_nodes(), (HashSet<std::uint32_t>{c}));
  EXPECT_EQ(h.circuit.structure().node_count(), 2u);
  EXPECT_TRUE(LanesNear(full_update(h.circuit).at("/t"), {0.5 * 0.4 * (0.3 + 0.2)}, 1e-15));
}

TEST(LowerLeafTest, OnlyTheFirstMemoryInputOfARowTakesTheLeaf) {
  Hand h({0.5, 0.4, 0.3});
  const std::uint32_t n = h.node(), c1 = h.node(), c2 = h.node();
  const std::uint32_t e1 = h.edge(n, c1), e2 = h.edge(n, c2);
  h.row(n, {L(0), M(e2), M(e1)});  // e2's input takes the lower position
  h.row(c1, {L(1)});
  h.row(c2, {L(2)});
  h.done(n);

  ASSERT_TRUE(h.circuit.lower_leaf(0).ok());
  EXPECT_EQ(rows_text(h.at(c2)), (std::vector<std::string>{"L2 L0"}));
  EXPECT_EQ(rows_text(h.at(c1)), (std::vector<std::string>{"L1"}));
  EXPECT_EQ(h.circuit.invalid_nodes(), (HashSet<std::uint32_t>{c1, c2}));  // every child is marked
}

TEST(LowerLeafTest, EachRowWithoutAMemoryGetsAChildOfItsOwn) {
  Hand h({0.5, 0.4});
  const std::uint32_t n = h.node();
  h.row(n, {L(0)});
  h.row(n, {L(0), L(1)});
  h.done(n);

  ASSERT_TRUE(h.circuit.lower_leaf(0).ok());
  EXPECT_EQ(h.circuit.structure().node_count(), 3u);
  EXPECT_EQ(h.circuit.structure().edge_count(), 2u);
  EXPECT_EQ(rows_text(h.at(n)), (std::vector<std::string>{"M0", "L1 M1"}));
  EXPECT_EQ(rows_text(h.at(child_of(h.circuit, 0))), (std::vector<std::string>{"L0"}));
  EXPECT_EQ(rows_text(h.at(child_of(h.circuit, 1))), (std::vector<std::string>{"L0"}));
  EXPECT_TRUE(LanesNear(full_update(h.circuit).at("/t"), {0.5 + 0.5 * 0.4}, 1e-15));
}

TEST(LowerLeafTest, RowsThatWereEmptyStayAndKeepTheValue) {
  // An empty row is the semiring's one.
  for_each_semiring_in<Semirings>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    Hand<S> h({0.25, 1.0}, S::tag == SemiringTag::kProbGradient ? 3 : 1);
    const std::uint32_t n = h.node();
    h.row(n, {L(0)});
    h.row(n, {});
    h.row(n, {L(1)});
    h.done(n);
    const Vector before = full_update(h.circuit).at("/t");

    ASSERT_TRUE(h.circuit.lower_leaf(0).ok());
    EXPECT_EQ(rows_text(h.at(n)), (std::vector<std::string>{"M0", "", "L1"}));
    EXPECT_TRUE(LanesNear(full_update(h.circuit).at("/t"), before.to_list(), 1e-15));
  });
}

TEST(LowerLeafTest, LoweringTwiceAddsTwoLevels) {
  Hand h = lone_leaf_root();
  const std::uint32_t root = 0;
  ASSERT_TRUE(h.circuit.lower_leaf(0).ok());
  ASSERT_TRUE(h.circuit.lower_leaf(0).ok());
  const std::uint32_t middle = child_of(h.circuit, 0);
  const std::uint32_t bottom = child_of(h.circuit, 1);
  EXPECT_EQ(h.circuit.structure().endpoints(1)->source, middle);
  EXPECT_EQ(rows_text(h.at(root)), (std::vector<std::string>{"M0"}));
  EXPECT_EQ(rows_text(h.at(middle)), (std::vector<std::string>{"M1"}));
  EXPECT_EQ(rows_text(h.at(bottom)), (std::vector<std::string>{"L0"}));
  EXPECT_EQ(h.circuit.leafs()[0].dependents.to_vector(), (std::vector<std::uint32_t>{root, middle, bottom}));
  EXPECT_TRUE(LanesNear(full_update(h.circuit).at("/t"), {0.3}, 1e-15));
}

TEST(LowerLeafTest, ANodeThatReceivesTheLeafIsLoweredInTheSameCallWhenItComesLater) {
  // Node 0 [x, M] -> node 1 [y, M'] -> node 2 [x, z].
  Hand h({0.5, 0.4, 0.3});
  const std::uint32_t n0 = h.node(), n1 = h.node(), n2 = h.node();
  const std::uint32_t e01 = h.edge(n0, n1), e12 = h.edge(n1, n2);
  h.row(n0, {L(0), M(e01)});
  h.row(n1, {L(1), M(e12)});
  h.row(n2, {L(0), L(2)});
  h.done(n0);

  ASSERT_TRUE(h.circuit.lower_leaf(0).ok());
  EXPECT_EQ(rows_text(h.at(n0)), (std::vector<std::string>{"M0"}));
  EXPECT_EQ(rows_text(h.at(n1)), (std::vector<std::string>{"L1 M1"}));
  EXPECT_EQ(rows_text(h.at(n2)), (std::vector<std::string>{"L2 M2"}));
  EXPECT_EQ(rows_text(h.at(3)), (std::vector<std::string>{"L0"}));
  EXPECT_EQ(h.circuit.invalid_nodes(), (HashSet<std::uint32_t>{n1, n2, 3}));
}

TEST(LowerLeafTest, ALeafNoNodeReadsChangesNothing) {
  Hand h({0.5, 0.4});
  const std::uint32_t n = h.node();
  h.row(n, {L(0)});
  h.done(n);
  const std::string before = h.circuit.render_dot();
  ASSERT_TRUE(h.circuit.lower_leaf(1).ok());
  ASSERT_TRUE(h.circuit.raise_leaf(1).ok());
  EXPECT_EQ(h.circuit.render_dot(), before);
  EXPECT_TRUE(h.circuit.invalid_nodes().empty());
  EXPECT_EQ(h.circuit.leafs()[0].dependents.to_vector(), (std::vector<std::uint32_t>{n}));
  EXPECT_TRUE(h.circuit.leafs()[1].dependents.empty());
}

TEST(LowerLeafTest, ConnectChildAddsAMemoryInputToOneRowAndMarksNothing) {
  Hand h({0.5});
  const std::uint32_t parent = h.node(), child = h.node();
  h.row(parent, {L(0)});
  h.done(parent);
  h.circuit.connect_child(parent, child, 0);
  EXPECT_EQ(rows_text(h.at(parent)), (std::vector<std::string>{"L0 M0"}));
  EXPECT_EQ(h.circuit.structure().endpoints(0)->target, child);
  EXPECT_TRUE(h.circuit.invalid_nodes().empty());
  EXPECT_FALSE(h.circuit.layers().has_value());
}

// ---- Raising -----------------------------------------------------------------------------------

TEST(RaiseLeafTest, ARootGetsANewRootAboveItThatTakesItsToken) {
  // Target C with rows [x] and [y].
  Hand h({0.3, 0.6});
  const std::uint32_t c = h.node();
  h.row(c, {L(0)});
  h.row(c, {L(1)});
  h.done(c);

  ASSERT_TRUE(h.circuit.raise_leaf(0).ok());
  const std::uint32_t root = h.circuit.target_nodes().at("/t");
  EXPECT_FALSE(h.circuit.structure().contains_node(c));
  EXPECT_EQ(h.circuit.structure().node_count(), 2u);
  EXPECT_EQ(rows_text(h.at(root)), (std::vector<std::string>{"M0", "L0"}));
  const std::uint32_t out = child_of(h.circuit, 0);
  EXPECT_EQ(rows_text(h.at(out)), (std::vector<std::string>{"L1"}));
  EXPECT_EQ(h.circuit.invalid_nodes(), (HashSet<std::uint32_t>{root, out}));

  Result<TargetValues> reactive = h.circuit.update_invalid();
  ASSERT_TRUE(reactive.ok());
  EXPECT_TRUE(LanesNear(reactive->at("/t"), {0.9}, 1e-15));
}

TEST(RaiseLeafTest, AParentRowSplitsIntoTheRowsWithAndWithoutTheLeaf) {
  // Parent row [a, M] over C with rows [x, y] and [z].
  Hand h({0.5, 0.4, 0.3, 0.2});
  const std::uint32_t p = h.node(), c = h.node();
  const std::uint32_t e = h.edge(p, c);
  h.row(p, {L(0), M(e)});
  h.row(c, {L(1), L(2)});
  h.row(c, {L(3)});
  h.done(p);

  ASSERT_TRUE(h.circuit.raise_leaf(1).ok());
  EXPECT_FALSE(h.circuit.structure().contains_node(c));
  // The rewritten row reads the node of the other rows; the new last row reads the rest.
  EXPECT_EQ(rows_text(h.at(p)), (std::vector<std::string>{"L0 M1", "L0 L1 M0"}));
  const std::uint32_t out = child_of(h.circuit, 1), rest = child_of(h.circuit, 0);
  EXPECT_EQ(rows_text(h.at(out)), (std::vector<std::string>{"L3"}));
  EXPECT_EQ(rows_text(h.at(rest)), (std::vector<std::string>{"L2"}));
  EXPECT_EQ(h.circuit.invalid_nodes(), (HashSet<std::uint32_t>{out, rest}));
  EXPECT_TRUE(LanesNear(full_update(h.circuit).at("/t"), {0.5 * (0.4 * 0.3 + 0.2)}, 1e-15));
}

TEST(RaiseLeafTest, LoneLeafRowsBecomeParentRowsAndTheEmptyRestIsNotKept) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> child_rows;  // leaf indices; leaf 1 is raised
    std::vector<std::string> parent_rows;
  };
  const Case cases[] = {
      {"single row [x]", {{1}}, {"L2", "L0 L1"}},
      {"two rows [x] and [x]", {{1}, {1}}, {"L2", "L0 L1", "L0 L1"}},
  };
  for (const Case& row_case : cases) {
    SCOPED_TRACE(row_case.name);
    // The parent's rows: [a, M] then [b].
    Hand h({0.5, 0.4, 0.3});
    const std::uint32_t p = h.node(), c = h.node();
    const std::uint32_t e = h.edge(p, c);
    h.row(p, {L(0), M(e)});
    h.row(p, {L(2)});
    for (const auto& leaves : row_case.child_rows) {
      std::vector<CircuitInput> inputs;
      for (std::uint32_t leaf : leaves) inputs.push_back(L(leaf));
      h.row(c, inputs);
    }
    h.done(p);
    const double before = full_update(h.circuit).at("/t")[0];

    ASSERT_TRUE(h.circuit.raise_leaf(1).ok());
    EXPECT_EQ(rows_text(h.at(p)), row_case.parent_rows);
    EXPECT_EQ(h.circuit.structure().node_count(), 1u);
    EXPECT_EQ(h.circuit.structure().edge_count(), 0u);
    EXPECT_TRUE(h.circuit.invalid_nodes().empty());
    EXPECT_NEAR(full_update(h.circuit).at("/t")[0], before, 1e-15);
  }
}

TEST(RaiseLeafTest, OnlyTheFirstParentRowReadingTheNodeIsRewritten) {
  Hand h({0.5, 0.4, 0.3});
  const std::uint32_t p = h.node(), c = h.node();
  const std::uint32_t e = h.edge(p, c);
  h.row(p, {L(0), M(e)});
  h.row(p, {L(1), M(e)});
  h.row(c, {L(2)});
  h.done(p);
  ASSERT_TRUE(h.circuit.raise_leaf(2).ok());
  EXPECT_EQ(rows_text(h.at(p)), (std::vector<std::string>{"L1", "L0 L2"}));
}

TEST(RaiseLeafTest, ParentsWithHigherIndicesTakeTheLeafOnInTheSameCall) {
  // C (node 0, rows [x, a]) under P (node 1, row [b, M]) under the target G (node 2, row [M']).
  Hand h({0.5, 0.4, 0.3});
  const std::uint32_t c = h.node(), p = h.node(), g = h.node();
  const std::uint32_t pc = h.edge(p, c), gp = h.edge(g, p);
  h.row(c, {L(0), L(1)});
  h.row(p, {L(2), M(pc)});
  h.row(g, {M(gp)});
  h.done(g);

  ASSERT_TRUE(h.circuit.raise_leaf(0).ok());
  const std::uint32_t root = h.circuit.target_nodes().at("/t");
  EXPECT_EQ(rows_text(h.at(root)), (std::vector<std::string>{"L0 M0"}));
  EXPECT_EQ(h.circuit.leafs()[0].dependents.to_vector(), (std::vector<std::uint32_t>{root}));
  EXPECT_EQ(h.circuit.structure().node_count(), 4u);
  EXPECT_TRUE(LanesNear(full_update(h.circuit).at("/t"), {0.5 * 0.4 * 0.3}, 1e-15));
}

TEST(RaiseLeafTest, ChildrenRaisedIntoOneNodeChangeItsRowsAsOneAtATimeWould) {
  // P's rows [a, M1, M2], [b, M1], [M3] over C1 [x, c], [x]; C2 [x], [d]; C3 [x, e]. x is
  // raised out of C1, C2 and C3 in that order, each taking P's rows as the one before left
  // them. C1: the first row goes (no out-of-scope part), [b, M1] loses M1, and [a, M2, x] and
  // [a, M2, x, M(S1)] are appended. C2: the first row now reading M2 is [a, M2, x], which
  // becomes [a, x, M(O2)] after a lone [a, x]; [a, M2, x, M(S1)] loses M2. C3: [M3] goes for
  // [x, M(S3)].
  Hand h({0.5, 0.4, 0.3, 0.2, 0.6, 0.7});  // x, a, b, c, d, e
  const std::uint32_t p = h.node(), c1 = h.node(), c2 = h.node(), c3 = h.node();
  const std::uint32_t m1 = h.edge(p, c1), m2 = h.edge(p, c2), m3 = h.edge(p, c3);
  h.row(p, {L(1), M(m1), M(m2)});
  h.row(p, {L(2), M(m1)});
  h.row(p, {M(m3)});
  h.row(c1, {L(0), L(3)});
  h.row(c1, {L(0)});
  h.row(c2, {L(0)});
  h.row(c2, {L(4)});
  h.row(c3, {L(0), L(5)});
  h.done(p);

  ASSERT_TRUE(h.circuit.raise_leaf(0).ok());
  // Each new edge takes the slot of the edge it replaces: S1 is M0, O2 M1 and S3 M2.
  EXPECT_EQ(rows_text(h.at(p)), (std::vector<std::string>{"L2", "L1 L0 M1", "L1 L0 M0", "L1 L0", "L0 M2"}));
}

TEST(RaiseLeafTest, LoweringThenRaisingARootLeafRestoresTheRoot) {
  Hand h = lone_leaf_root();
  const std::uint32_t root = 0;
  ASSERT_TRUE(h.circuit.lower_leaf(0).ok());
  ASSERT_TRUE(h.circuit.raise_leaf(0).ok());
  EXPECT_EQ(h.circuit.structure().node_indices(), (std::vector<std::uint32_t>{root}));
  EXPECT_EQ(rows_text(h.at(root)), (std::vector<std::string>{"L0"}));
  EXPECT_EQ(h.circuit.structure().edge_count(), 0u);
}

TEST(RaiseLeafTest, ANodeReadingTheLeafInNoRowStops) {
  Hand h({0.5, 0.4});
  const std::uint32_t n = h.node();
  h.row(n, {L(1)});
  h.build().add_input(n, L(0));
  h.done(n);
  EXPECT_EQ(panic_text([&] { static_cast<void>(h.circuit.raise_leaf(0)); }), "in_scope must exist");
}

TEST(StructureEditTest, ALeafIndexPastTheLeavesIsRefusedBeforeAnythingChanges) {
  for (bool lower : {true, false}) {
    SCOPED_TRACE(lower ? "lower_leaf" : "raise_leaf");
    Hand h({0.5, 0.4, 0.3});
    const std::uint32_t n = h.node();
    h.row(n, {L(0), L(1), L(2)});
    h.done(n);
    h.build().mark({n});
    const std::string before = h.circuit.render_dot();

    Mutex<ReactiveCircuit<LogProb>*> lock(&h.circuit);
    {
      auto held = lock.lock();
      Status refused = lower ? (*held)->lower_leaf(3) : (*held)->raise_leaf(3);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind, ErrorKind::kIndexOutOfRange);
      EXPECT_EQ(refused.error().message, "index out of bounds: the len is 3 but the index is 3");
    }
    EXPECT_FALSE(lock.is_poisoned());
    EXPECT_EQ(h.circuit.render_dot(), before);
    EXPECT_TRUE(h.circuit.layers().has_value());
    EXPECT_EQ(h.circuit.invalid_nodes(), (HashSet<std::uint32_t>{n}));
    EXPECT_TRUE(LanesNear(h.circuit.update_invalid()->at("/t"), {0.5 * 0.4 * 0.3}, 1e-15));
  }
}

// ---- Property: edits keep every value ----------------------------------------------------------

// brute_dependents: for each leaf, the nodes that read it and all their ancestors, found by a
// depth-first walk of the graph.
template <class S>
std::vector<std::set<std::uint32_t>> brute_dependents(const ReactiveCircuit<S>& circuit) {
  std::vector<std::set<std::uint32_t>> result(circuit.leafs().size());
  std::function<void(std::set<std::uint32_t>&, std::uint32_t)> climb = [&](std::set<std::uint32_t>& into,
                                                                           std::uint32_t n) {
    if (!into.insert(n).second) return;
    for (std::uint32_t e : circuit.structure().incoming(n)) climb(into, circuit.structure().endpoints(e)->source);
  };
  for (std::uint32_t n : circuit.structure().node_indices()) {
    for (const CircuitInput& in : circuit.structure().node(n)->inputs()) {
      if (in.is_leaf()) climb(result[in.index], n);
    }
  }
  return result;
}

// check_shape asserts the graph invariants the edits keep: targets are roots, every memory input
// reads an edge leaving its own node and every such edge is read, rows ascending and in range.
template <class S>
void check_shape(const ReactiveCircuit<S>& circuit) {
  for (const auto& [token, n] : circuit.target_nodes()) {
    ASSERT_TRUE(circuit.structure().contains_node(n)) << token;
    EXPECT_TRUE(circuit.structure().incoming(n).empty()) << token;
  }
  for (std::uint32_t n : circuit.structure().node_indices()) {
    const AlgebraicCircuit& node = *circuit.structure().node(n);
    std::set<std::uint32_t> read;
    for (const CircuitInput& in : node.inputs()) {
      if (!in.is_memory()) continue;
      ASSERT_TRUE(circuit.structure().contains_edge(in.index));
      EXPECT_EQ(circuit.structure().endpoints(in.index)->source, n);
      read.insert(in.index);
    }
    std::set<std::uint32_t> leaving;
    for (std::uint32_t e : circuit.structure().outgoing(n)) leaving.insert(e);
    EXPECT_EQ(read, leaving) << "node " << n;
    for (std::size_t position = 0; position < node.inputs().size(); ++position) {
      const CircuitInput in = node.inputs()[position];
      EXPECT_EQ(in.is_leaf() ? node.leaf_position(in.index) : node.memory_position(in.index), position)
          << "node " << n << " input " << position;
    }
    for (AlgebraicCircuit::Row row : node.products()) {
      EXPECT_TRUE(std::is_sorted(row.begin(), row.end()));
      EXPECT_EQ(std::adjacent_find(row.begin(), row.end()), row.end());
      for (std::size_t position : row) EXPECT_LT(position, node.inputs().size());
    }
  }
}

template <class S>
void expect_same_targets(const TargetValues& actual, const TargetValues& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [token, value] : expected) {
    ASSERT_TRUE(actual.contains(token)) << token;
    if constexpr (S::tag == SemiringTag::kBoolean) {
      EXPECT_TRUE(LanesEqual(actual.at(token), value.to_list())) << token;
    } else {
      EXPECT_TRUE(LanesNear(actual.at(token), value.to_list(), 1e-9)) << token;
    }
  }
}

// A random circuit: leaves with random values, one to three targets with random rows (empty and
// repeated rows included), and a twin that is never edited and serves as the reference.
template <class S>
struct RandomCase {
  std::mt19937_64 random;
  std::size_t leaves;
  std::vector<Vector> values;  // each leaf's, in probabilities
  std::vector<SumProduct> targets;
  ReactiveCircuit<S> edited;
  ReactiveCircuit<S> reference;
  double clock = 1.0;

  static std::size_t lanes_for(std::size_t leaves) { return S::tag == SemiringTag::kProbGradient ? leaves + 1 : 2; }

  RandomCase(std::uint64_t seed, std::size_t leaf_count, std::size_t most_rows = 6)
      : random(seed), leaves(leaf_count), edited(lanes_for(leaf_count)), reference(lanes_for(leaf_count)) {
    for (std::size_t i = 0; i < leaves; ++i) values.push_back(probability(edited.value_size()));
    targets.resize(1 + random() % 3);
    for (SumProduct& rows : targets) {
      rows.resize(1 + random() % most_rows);
      for (auto& row : rows) {
        for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
          if (random() % 2) row.push_back(leaf);
        }
      }
    }
    build_flat(edited);
    build_flat(reference);
  }

  // build_flat gives an empty circuit the leaves, at their current values, and the targets.
  void build_flat(ReactiveCircuit<S>& circuit) const {
    for (const Vector& p : values) CircuitBuilder(circuit).add_leaf(p);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      EXPECT_TRUE(circuit.add_products(targets[t], "/t" + std::to_string(t)).ok());
    }
  }

  // probability draws a leaf value of `lanes` lanes: 0 or 1 under Boolean, else in (0.05, 0.95).
  // A ProbGradient leaf reads lane 0 only and builds its gradient lanes from it.
  Vector probability(std::size_t lanes) {
    std::uniform_real_distribution<double> unit(0.05, 0.95);
    std::vector<double> p(lanes);
    for (double& lane : p) lane = S::tag == SemiringTag::kBoolean ? double(random() % 2) : unit(random);
    return Vector(p);
  }

  // change_a_leaf applies a new value to a leaf of both circuits; one within the change
  // tolerance of the leaf's value changes nothing and is not recorded either.
  void change_a_leaf() {
    const auto leaf = static_cast<std::uint32_t>(random() % leaves);
    const Vector p = probability(edited.value_size());
    const std::vector<double> before = reference.leafs()[leaf].value.to_list();
    clock += 1.0;
    ASSERT_TRUE(edited.apply_leaf_value(leaf, p, clock).ok());
    ASSERT_TRUE(reference.apply_leaf_value(leaf, p, clock).ok());
    if (reference.leafs()[leaf].value.to_list() != before) values[leaf] = p;
  }

  void set_frequencies() {
    static constexpr double kSpecial[] = {0.0, 0.5, 3.0, 7.5, 1e6, testing::kInf, testing::kNaN};
    CircuitBuilder build(edited);
    for (std::uint32_t leaf = 0; leaf < leaves; ++leaf)
      build.set_frequency(leaf, kSpecial[random() % std::size(kSpecial)]);
  }
};

// check_edited asserts what every edit keeps: the graph's shape, each leaf's dependents, and the
// targets' values, which the reactive update after the edit and after a leaf change reports
// correctly where it reports them, and a full update reports all as the reference does.
template <class S>
void check_edited(RandomCase<S>& rc) {
  check_shape(rc.edited);
  EXPECT_EQ(
      [&] {
        std::vector<std::set<std::uint32_t>> held;
        for (const Leaf<S>& l : rc.edited.leafs()) held.emplace_back(l.dependents.begin(), l.dependents.end());
        return held;
      }(),
      brute_dependents(rc.edited));

  ASSERT_TRUE(rc.edited.update_invalid().ok());
  rc.change_a_leaf();
  Result<TargetValues> reactive = rc.edited.update_invalid();
  ASSERT_TRUE(reactive.ok());
  const TargetValues expected = full_update(rc.reference);
  for (const auto& [token, value] : *reactive) {
    TargetValues one{{token, expected.at(token)}};
    expect_same_targets<S>(TargetValues{{token, value}}, one);
  }
  expect_same_targets<S>(full_update(rc.edited), expected);
}

template <class S>
void run_random_edits(std::uint64_t seed, std::size_t leaves, std::size_t most_rows = 6) {
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(leaves) + " leaves");
  RandomCase<S> rc(seed, leaves, most_rows);
  const TargetValues initial = full_update(rc.reference);
  expect_same_targets<S>(full_update(rc.edited), initial);

  for (int step = 0; step < 25; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const auto leaf = static_cast<std::uint32_t>(rc.random() % rc.leaves);
    switch (rc.random() % 5) {
      case 0:
      case 1: ASSERT_TRUE(rc.edited.lower_leaf(leaf).ok()); break;
      case 2:
      case 3: ASSERT_TRUE(rc.edited.raise_leaf(leaf).ok()); break;
      default: {
        rc.set_frequencies();
        const double bin_sizes[] = {1.0, 2.5, 0.0, -1.0};
        const std::uint64_t bins[] = {0, 3, 10, ~std::uint64_t{0}};
        testing::StdoutSilenced quiet;
        rc.edited.adapt(bin_sizes[rc.random() % 4], bins[rc.random() % 4]);
        break;
      }
    }
    check_edited(rc);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(StructureEditTest, RandomEditsKeepEveryTargetValueAndTheDependents) {
  for_each_semiring_in<Semirings>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    for (std::uint64_t seed = 1; seed <= 40; ++seed) run_random_edits<S>(seed, 2 + seed % 5);
  });
}

TEST(StructureEditTest, RandomEditsOfWideNodesKeepEveryTargetValueAndTheDependents) {
  // Up to 48 rows of about twenty of 40 leaves: nodes that find their inputs through a position
  // index, before and after the edits.
  for_each_semiring_in<Semirings>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) run_random_edits<S>(seed, 40, 48);
  });
}

struct Size {
  std::size_t nodes, edges, inputs;
};

template <class S>
Size size_of(const ReactiveCircuit<S>& circuit) {
  Size size{circuit.structure().node_count(), circuit.structure().edge_count(), 0};
  for (std::uint32_t n : circuit.structure().node_indices())
    size.inputs += circuit.structure().node(n)->inputs().size();
  return size;
}

// Adaptations one after the other while the update rates drift: each keeps the values, and the
// circuit is never larger than a single adaptation of the flat circuit to the same rates makes it.
template <class S>
void run_drifting_adaptations(std::uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  RandomCase<S> rc(seed, 2 + seed % 5);
  std::vector<double> rates(rc.leaves);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (double& rate : rates) rate = 0.2 + 10.0 * unit(rc.random);
  for (int step = 0; step < 30; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    for (std::uint32_t leaf = 0; leaf < rc.leaves; ++leaf) {
      rates[leaf] = std::clamp(rates[leaf] * std::exp(unit(rc.random) * 2.0 - 1.0), 0.1, 20.0);
      CircuitBuilder(rc.edited).set_frequency(leaf, rates[leaf]);
    }
    ReactiveCircuit<S> once(rc.edited.value_size());
    rc.build_flat(once);
    for (std::uint32_t leaf = 0; leaf < rc.leaves; ++leaf) CircuitBuilder(once).set_frequency(leaf, rates[leaf]);
    {
      testing::StdoutSilenced quiet;
      rc.edited.adapt(2.0, 5);
      once.adapt(2.0, 5);
    }
    EXPECT_EQ(rc.edited.leaf_bins(), once.leaf_bins());
    const Size edited = size_of(rc.edited), single = size_of(once);
    EXPECT_LE(edited.nodes, single.nodes);
    EXPECT_LE(edited.edges, single.edges);
    EXPECT_LE(edited.inputs, single.inputs);
    expect_same_targets<S>(full_update(once), full_update(rc.reference));

    check_edited(rc);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(StructureEditTest, RepeatedAdaptationsKeepTheValuesAndTheSizeOfOneAdaptation) {
  for_each_semiring_in<Semirings>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    for (std::uint64_t seed = 1; seed <= 40; ++seed) run_drifting_adaptations<S>(seed);
  });
}

}  // namespace
}  // namespace quorl
