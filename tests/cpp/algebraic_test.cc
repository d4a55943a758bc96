/*
 * Tests AlgebraicCircuit, a node whose value is a semiring sum over its rows of the products of
 * its inputs. Each input is a leaf or an edge memory at a numbered position, and each row is a
 * sorted list of positions without repeats. The first tests build and edit rows and inputs and
 * check the panics on rows and positions out of range. Evaluation is then checked on small hand
 * cases, on the burglary network and on random nodes, against sums, maxima, minima and
 * conjunctions computed directly on the probabilities. The last group evaluates nodes of several
 * kChunkRows chunks through BackwardChunks and expects the same bits, and the same first error, as
 * a run without a runner.
 */
#include "circuit/algebraic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "circuit/semiring.h"
#include "circuit/vector_inputs.h"
#include "circuit_builder.h"
#include "test_models.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::Burglary;
using testing::for_each_semiring;
using testing::for_each_semiring_in;
using testing::LanesEqual;
using testing::LanesNear;
using testing::panic_text;
using Row = std::vector<std::size_t>;
using testing::kInf;
using testing::kNaN;
using testing::rows_of;

// Gives a braced list of leaf numbers the vector type that map_leaf_product takes, so leaf
// numbers, not positions, are passed.
std::vector<std::uint32_t> leaves_of(std::initializer_list<std::uint32_t> leaves) { return leaves; }

// ---------------------------------------------------------------------------------------------
// Building and reshaping

TEST(AlgebraicCircuitTest, RowsAreSortedAndDeduplicatedButNeverMerged) {
  AlgebraicCircuit node(1);
  // {3, 1, 3} is stored as {1, 3}. The same row added again gets its own index 1, and the empty
  // row is kept as well.
  EXPECT_EQ(node.add_product({3, 1, 3}), 0u);
  EXPECT_EQ(node.add_product({1, 3}), 1u);
  EXPECT_EQ(node.add_product({}), 2u);
  EXPECT_EQ(rows_of(node), (std::vector<Row>{{1, 3}, {1, 3}, {}}));
}

TEST(CircuitInputTest, IndicesUpTo2To31AreKeptAndLargerOnesStop) {
  // 0x7FFFFFFF, which is 2^31 - 1, is the largest index a CircuitInput keeps, as a memory or as a
  // leaf.
  const CircuitInput last = CircuitInput::memory(0x7FFFFFFFu);
  EXPECT_EQ(last.index, 0x7FFFFFFFu);
  EXPECT_TRUE(last.is_memory());
  EXPECT_TRUE(CircuitInput::leaf(0x7FFFFFFFu).is_leaf());
  // Same index, other kind: a leaf and a memory never compare equal.
  EXPECT_FALSE(CircuitInput::leaf(5) == CircuitInput::memory(5));
  // 2^31 is the first index refused, and it is refused by a panic, not a Status.
  EXPECT_EQ(panic_text([] { CircuitInput::leaf(0x80000000u); }),
            "index out of bounds: the len is 2147483648 but the index is 2147483648");
}

TEST(AlgebraicCircuitTest, APositionJoinsEveryRowThatLacksItAtItsSortedPlace) {
  AlgebraicCircuit node(1);
  node.add_product({1, 4});
  node.add_product({});
  node.add_product({0, 2});
  node.add_product({3});
  // Position 2 goes into each row at its sorted place. Row {0, 2} already holds it and is left as
  // it was.
  node.insert_into_every_product(2);
  EXPECT_EQ(rows_of(node), (std::vector<Row>{{1, 2, 4}, {2}, {0, 2}, {2, 3}}));
  // 5 is above every position present, so it lands at the end of each row.
  node.insert_into_every_product(5);
  EXPECT_EQ(rows_of(node), (std::vector<Row>{{1, 2, 4, 5}, {2, 5}, {0, 2, 5}, {2, 3, 5}}));
  const std::pair<std::size_t, std::size_t> additions[] = {{0, 0}, {0, 3}, {2, 1}, {2, 2}};
  // The pairs are (row, position): row 0 takes 0 and 3, and row 2 takes 1. Position 2 is already
  // in row 2, so that pair adds nothing.
  node.insert_into_products(additions);
  EXPECT_EQ(rows_of(node), (std::vector<Row>{{0, 1, 2, 3, 4, 5}, {2, 5}, {0, 1, 2, 5}, {2, 3, 5}}));
  const std::pair<std::size_t, std::size_t> past_the_rows[] = {{4, 0}};
  // Row index 4 of a node with four rows is refused by a panic.
  EXPECT_EQ(panic_text([&] { node.insert_into_products(past_the_rows); }),
            "index out of bounds: the len is 4 but the index is 4");
}

TEST(AlgebraicCircuitTest, RowsAreRemovedByIndexOrWhenEmptyAndTheOthersKeepTheirOrder) {
  AlgebraicCircuit node(1);
  node.add_product({});
  node.add_product({0, 2});
  node.add_product({});
  node.add_product({1});
  node.add_product({0, 1, 2});
  node.add_product({});
  // Removing row 1 moves every later row down one index without reordering them.
  node.remove_product(1);
  EXPECT_EQ(rows_of(node), (std::vector<Row>{{}, {}, {1}, {0, 1, 2}, {}}));
  // Five rows are left, so index 5 panics.
  EXPECT_EQ(panic_text([&] { node.remove_product(5); }), "index out of bounds: the len is 5 but the index is 5");
  // The three empty rows go, while {1} and {0, 1, 2} stay in their order.
  node.remove_empty_products();
  EXPECT_EQ(rows_of(node), (std::vector<Row>{{1}, {0, 1, 2}}));
  EXPECT_EQ(node.products().size(), 2u);
  // rows_of and products() agree on the same row.
  EXPECT_EQ(rows_of(node)[1], (Row(node.products()[1].begin(), node.products()[1].end())));
  node.remove_product(0);
  node.remove_product(0);
  EXPECT_TRUE(node.products().empty());
  // On a node without rows, remove_empty_products does nothing.
  node.remove_empty_products();
  EXPECT_TRUE(rows_of(node).empty());
}

TEST(AlgebraicCircuitTest, RemovingAnInputListsTheRowsThatHeldItWithTheirFirstMemoryInput) {
  // The test runs once with the memories as the last inputs and once with a leaf after them. This
  // shows that a row's first memory is found by the input's kind, not by where memories sit.
  for (const bool memories_last : {true, false}) {
    SCOPED_TRACE(memories_last);
    AlgebraicCircuit node(1);
    node.leaf_input(0);
    node.leaf_input(1);
    node.leaf_input(2);
    node.memory_input(5);                    // position 3
    node.memory_input(6);                    // position 4
    if (!memories_last) node.leaf_input(9);  // position 5: a leaf after the memories
    node.add_product({0, 2});
    node.add_product({1});
    node.add_product({2, 4, 3});
    node.add_product({});
    // Position 2, which is leaf 2, is dropped from rows 0 and 2. Every higher position moves down
    // one, so row {2, 3, 4} becomes {2, 3}.
    const std::vector<AlgebraicCircuit::HeldRow> held = node.remove_input_from_rows(2);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].row, 0u);
    // length is the row's length before the removal: 2 for {0, 2} and 3 for {2, 3, 4}.
    EXPECT_EQ(held[0].length, 2u);
    // Row 0 keeps only leaf 0, so it has no memory input.
    EXPECT_EQ(held[0].first_memory, std::nullopt);
    EXPECT_EQ(held[1].row, 2u);
    EXPECT_EQ(held[1].length, 3u);
    EXPECT_EQ(held[1].first_memory, std::optional<std::size_t>(2));  // edge 5, moved down from 3
    EXPECT_EQ(rows_of(node), (std::vector<Row>{{0}, {1}, {2, 3}, {}}));
  }
}

TEST(AlgebraicCircuitTest, ANewMemoryInputIsAppendedWithoutASearch) {
  AlgebraicCircuit node(1);
  node.leaf_input(3);
  // The memory of edge 3 joins after leaf 3, at position 1, and each call returns the new
  // position.
  EXPECT_EQ(node.new_memory_input(3), 1u);
  EXPECT_EQ(node.new_memory_input(8), 2u);
  // The appended memory is still found by memory_position.
  EXPECT_EQ(node.memory_position(8), std::optional<std::size_t>(2));
  EXPECT_EQ(node.inputs(),
            (std::vector<CircuitInput>{CircuitInput::leaf(3), CircuitInput::memory(3), CircuitInput::memory(8)}));
}

TEST(AlgebraicCircuitTest, InputsAreAddedOncePerLeafAndEdge) {
  AlgebraicCircuit node(1);
  // A second leaf_input for the same leaf returns its existing position instead of adding an
  // input.
  EXPECT_EQ(node.leaf_input(7), 0u);
  EXPECT_EQ(node.leaf_input(7), 0u);
  EXPECT_EQ(node.memory_input(7), 1u);  // edge 7 is not leaf 7
  // map_leaf_product gives positions in the list's order, duplicates included: leaf 4 is new at 2,
  // leaf 7 is at 0, leaf 4 again gives 2, and leaf 2 is new at 3. add_product sorts and
  // deduplicates them later.
  EXPECT_EQ(node.map_leaf_product(leaves_of({4, 7, 4, 2})), (std::vector<std::size_t>{2, 0, 2, 3}));
  EXPECT_EQ(node.inputs(), (std::vector<CircuitInput>{CircuitInput::leaf(7), CircuitInput::memory(7),
                                                      CircuitInput::leaf(4), CircuitInput::leaf(2)}));
  EXPECT_EQ(node.leaf_position(2), std::optional<std::size_t>(3));
  EXPECT_EQ(node.memory_position(7), std::optional<std::size_t>(1));
  // Leaf 4 has a position, but no memory of edge 4 exists.
  EXPECT_EQ(node.memory_position(4), std::nullopt);
}

TEST(AlgebraicCircuitTest, InsertIntoProductKeepsRowsAscending) {
  AlgebraicCircuit node(1);
  node.add_product({1, 4});
  node.insert_into_product(0, 2);
  // 4 is already in the row, so inserting it changes nothing. 0 and 9 go to the front and the
  // back.
  node.insert_into_product(0, 4);
  node.insert_into_product(0, 0);
  node.insert_into_product(0, 9);
  EXPECT_EQ(rows_of(node).front(), (Row{0, 1, 2, 4, 9}));
  // A row index past the last row panics and adds no row.
  EXPECT_EQ(panic_text([&] { node.insert_into_product(1, 0); }),
            "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(node.products().size(), 1u);
}

TEST(AlgebraicCircuitTest, ProductsContainingAndFirstMemory) {
  AlgebraicCircuit node(1);
  // The positions are 0 for leaf 0, 1 for the memory of edge 3 and 2 for leaf 1.
  node.leaf_input(0);
  node.memory_input(3);
  node.leaf_input(1);
  node.add_product({0, 2});
  node.add_product({1, 2});
  node.add_product({0, 1});
  // Rows are listed by index: position 2 is in rows 0 and 1. A position past the inputs is simply
  // in no row, with no panic.
  EXPECT_EQ(node.products_containing(2), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(node.products_containing(5), (std::vector<std::size_t>{}));
  // Row {1, 2} holds the memory at position 1, while row {0, 2} holds only leaves.
  EXPECT_EQ(node.first_memory_in_row(1), std::optional<std::size_t>(1));
  EXPECT_EQ(node.first_memory_in_row(0), std::nullopt);

  // The memory at position 1 now names edge 8, and the lookup for edge 3 is gone.
  node.repoint_memory(1, 8);
  EXPECT_EQ(node.input(1), CircuitInput::memory(8));
  EXPECT_EQ(node.memory_position(3), std::nullopt);
  EXPECT_EQ(node.memory_position(8), std::optional<std::size_t>(1));
  // Both input and row refuse index 3 with a panic.
  EXPECT_EQ(panic_text([&] { node.input(3); }), "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(panic_text([&] { node.row(3); }), "index out of bounds: the len is 3 but the index is 3");
}

TEST(AlgebraicCircuitTest, RemoveInputRenumbersRowsAndMaps) {
  AlgebraicCircuit node(1);
  // The inputs are leaf 5, leaf 7 and memory 2, and every row holds position 1.
  node.leaf_input(5);
  node.leaf_input(7);
  node.memory_input(2);
  node.add_product({0, 1});
  node.add_product({1, 2});
  node.add_product({1});

  // Position 3 of three inputs panics, and the inputs are left as they were.
  EXPECT_EQ(panic_text([&] { node.remove_input(3); }), "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(node.inputs().size(), 3u);

  // Removing leaf 7 drops position 1 from each row and renumbers 2 to 1. Row {1} becomes empty and
  // is kept, not removed.
  node.remove_input(1);
  EXPECT_EQ(node.inputs(), (std::vector<CircuitInput>{CircuitInput::leaf(5), CircuitInput::memory(2)}));
  EXPECT_EQ(rows_of(node), (std::vector<Row>{{0}, {1}, {}}));
  // The position lookups follow the renumbering, so memory 2 moves from position 2 to 1.
  EXPECT_EQ(node.leaf_position(5), std::optional<std::size_t>(0));
  EXPECT_EQ(node.memory_position(2), std::optional<std::size_t>(1));
}

TEST(AlgebraicCircuitTest, FromProductsTakesOnlyTheInputsItsRowsUse) {
  // Positions 0 to 4 are leaves 10 to 14, and position 5 is the memory of edge 4.
  AlgebraicCircuit source(2);
  for (std::uint32_t leaf = 10; leaf < 15; ++leaf) source.leaf_input(leaf);
  source.memory_input(4);  // position 5
  source.add_product({0, 1});
  source.add_product({2, 5});
  source.add_product({5});
  source.add_product({});

  // Rows 1 and 2 use only positions 2 and 5. The new node therefore has just leaf 12 and edge 4,
  // renumbered 0 and 1, and it keeps the value size 2.
  const std::size_t picked[] = {1, 2};
  std::optional<AlgebraicCircuit> node = AlgebraicCircuit::from_products(source, picked);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->value_size(), 2u);
  EXPECT_EQ(node->inputs(), (std::vector<CircuitInput>{CircuitInput::leaf(12), CircuitInput::memory(4)}));
  EXPECT_EQ(rows_of(*node), (std::vector<Row>{{0, 1}, {1}}));
  EXPECT_EQ(node->leaf_position(12), std::optional<std::size_t>(0));
  EXPECT_EQ(node->memory_position(4), std::optional<std::size_t>(1));

  // Picking no rows gives no node.
  EXPECT_FALSE(AlgebraicCircuit::from_products(source, {}).has_value());

  // A row may be picked more than once; three copies of the empty row make a node without inputs.
  const std::size_t empties[] = {3, 3, 3};
  std::optional<AlgebraicCircuit> empty_rows = AlgebraicCircuit::from_products(source, empties);
  ASSERT_TRUE(empty_rows.has_value());
  EXPECT_TRUE(empty_rows->inputs().empty());
  EXPECT_EQ(rows_of(*empty_rows), (std::vector<Row>{{}, {}, {}}));
  // Each empty row is the product 1, so the LogProb sum is ln 3 in both lanes.
  Result<Vector> value = empty_rows->evaluate<LogProb>(VectorInputs{});
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(LanesNear(*value, {std::log(3.0), std::log(3.0)}, 1e-15));
}

TEST(AlgebraicCircuitTest, FromProductsStopsOnAPositionPastTheInputs) {
  AlgebraicCircuit source(1);
  source.leaf_input(0);
  // Position 4 is past the node's one input.
  source.add_product({0, 4});
  const std::size_t rows[] = {0};
  EXPECT_EQ(panic_text([&] { AlgebraicCircuit::from_products(source, rows); }),
            "index out of bounds: the len is 1 but the index is 4");
  // The panic leaves the source's rows untouched.
  EXPECT_EQ(rows_of(source), (std::vector<Row>{{0, 4}}));
}

TEST(AlgebraicCircuitTest, SplitOnLeaf) {
  AlgebraicCircuit node(1);
  // Leaves 1, 2 and 3 get positions 0, 1 and 2, in order of first use.
  node.add_product(node.map_leaf_product(leaves_of({1, 2})));
  node.add_product(node.map_leaf_product(leaves_of({3})));
  node.add_product(node.map_leaf_product(leaves_of({2, 3})));
  node.add_product(node.map_leaf_product(leaves_of({1})));

  // Rows 0 and 3 hold leaf 1, and rows 1 and 2 do not. Each half keeps only the inputs its own
  // rows use.
  auto [with_leaf, without_leaf] = node.split_on_leaf(1);
  ASSERT_TRUE(with_leaf && without_leaf);
  EXPECT_EQ(with_leaf->inputs(), (std::vector<CircuitInput>{CircuitInput::leaf(1), CircuitInput::leaf(2)}));
  EXPECT_EQ(rows_of(*with_leaf), (std::vector<Row>{{0, 1}, {0}}));
  // Leaf 2 comes before leaf 3, although the first row without leaf 1 uses only leaf 3. The kept
  // inputs therefore keep their order from the node.
  EXPECT_EQ(without_leaf->inputs(), (std::vector<CircuitInput>{CircuitInput::leaf(2), CircuitInput::leaf(3)}));
  EXPECT_EQ(rows_of(*without_leaf), (std::vector<Row>{{1}, {0, 1}}));
  EXPECT_EQ(without_leaf->leaf_position(1), std::nullopt);

  // A leaf in no row gives neither half.
  auto [absent_with, absent_without] = node.split_on_leaf(9);
  EXPECT_FALSE(absent_with || absent_without);

  AlgebraicCircuit everywhere(1);
  everywhere.add_product(everywhere.map_leaf_product(leaves_of({4, 5})));
  everywhere.add_product(everywhere.map_leaf_product(leaves_of({4})));
  // A leaf in every row gives all rows to the first half and no second half.
  auto [all_rows, none] = everywhere.split_on_leaf(4);
  ASSERT_TRUE(all_rows.has_value());
  EXPECT_EQ(all_rows->products().size(), 2u);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(node.products().size(), 4u);  // the node itself is unchanged
}

// ---------------------------------------------------------------------------------------------
// Evaluation: the Part's small cases

TEST(AlgebraicCircuitTest, ANodeWithoutRowsIsZeroWithoutLookingAtInputs) {
  AlgebraicCircuit node(2);
  // These inputs name leaf 99 and edge 99, and neither exists in the empty VectorInputs. They are
  // not resolved, because the node has no rows.
  node.leaf_input(99);
  node.memory_input(99);
  for_each_semiring_in<Semirings>([&]<class S>(S) {
    SCOPED_TRACE(S::name);
    Result<Vector> value = node.evaluate<S>(VectorInputs{});
    ASSERT_TRUE(value.ok());
    // The result is the semiring's zero in each of the two lanes.
    EXPECT_TRUE(LanesEqual(*value, S::zero(2).to_list()));
  });
}

TEST(AlgebraicCircuitTest, LogProbIdenticalAndEmptyRows) {
  VectorInputs circuit;
  // The leaf holds ln 0.25. Both identical rows are counted, giving ln 0.5.
  circuit.leaves = {Vector{std::log(0.25)}};
  AlgebraicCircuit twice(1);
  twice.add_product(twice.map_leaf_product(leaves_of({0})));
  twice.add_product(twice.map_leaf_product(leaves_of({0})));
  EXPECT_TRUE(LanesEqual(*twice.evaluate<LogProb>(circuit), {-0.6931471805599453}));

  AlgebraicCircuit empty_row(1);
  empty_row.add_product({});
  // A row without inputs is the product's unit: ln 1 = 0 in LogProb, and 1 in ProbGradient.
  EXPECT_TRUE(LanesEqual(*empty_row.evaluate<LogProb>(circuit), {0.0}));
  EXPECT_TRUE(LanesEqual(*empty_row.evaluate<ProbGradient>(circuit), {1.0}));
}

TEST(AlgebraicCircuitTest, OneLaneLeavesAreReadByEveryLaneInEverySemiringOfScenarios) {
  // Leaf 0 holds one lane, probability 0.5; leaf 1 holds p = [0.0, 0.4, 0.9].
  AlgebraicCircuit one_row(3), two_rows(3);
  // The value size is 3 while leaf 0 holds one lane, so that one lane is read for every lane.
  for (AlgebraicCircuit* node : {&one_row, &two_rows}) node->add_product(node->map_leaf_product(leaves_of({0, 1})));
  two_rows.add_product(two_rows.map_leaf_product(leaves_of({1})));
  struct Case {
    SemiringTag tag;
    std::vector<double> one_row;   // the row [leaf 0, leaf 1], as probabilities
    std::vector<double> two_rows;  // and the row [leaf 1] summed to it
  };
  const Case cases[] = {
      {SemiringTag::kLogProb, {0.0, 0.2, 0.45}, {0.0, 0.6, 1.35}},    // 0.5 p; 0.5 p + p
      {SemiringTag::kMaxProduct, {0.0, 0.2, 0.45}, {0.0, 0.4, 0.9}},  // max(0.5 p, p)
      {SemiringTag::kFuzzy, {0.0, 0.4, 0.5}, {0.0, 0.4, 0.9}},        // min(0.5, p); max(min(0.5, p), p)
      {SemiringTag::kBoolean, {0.0, 1.0, 1.0}, {0.0, 1.0, 1.0}},      // p > 0
  };
  for (const Case& c : cases) {
    visit_semiring(c.tag, [&]<class S>(S) {
      // No case has the ProbGradient tag, and the if constexpr keeps the body out of that
      // instantiation.
      if constexpr (S::tag != SemiringTag::kProbGradient) {
        SCOPED_TRACE(S::name);
        VectorInputs circuit;
        // from_probability turns each leaf into the semiring's own values, and to_probability
        // turns the result back for comparison.
        circuit.leaves = {S::from_probability(Vector{0.5}), S::from_probability(Vector{0.0, 0.4, 0.9})};
        for (const auto& [node, expected] : {std::pair{&one_row, c.one_row}, std::pair{&two_rows, c.two_rows}}) {
          Result<Vector> value = node->template evaluate<S>(circuit);
          ASSERT_TRUE(value.ok()) << value.error().message;
          EXPECT_TRUE(LanesNear(S::to_probability(*value), expected, 1e-15));
        }
      }
    });
  }
}

TEST(AlgebraicCircuitTest, EvaluationErrorsComeInResolutionThenRowOrder) {
  VectorInputs circuit;
  // Leaf 0 has one lane and leaf 1 has two. Edge 0 holds a value, and edge 1's slot is vacant.
  circuit.leaves = {Vector{0.5}, Vector{0.5, 0.5}};
  circuit.memories = {Vector{0.25}, std::nullopt};

  // First, all inputs are resolved in position order before any row is read. Leaf 2 fails although
  // no row uses it, and memory 1 fails before leaf 7. Rows are then read in order, and within a
  // row positions in order, so the first bad one gives the error.
  struct Case {
    const char* name;
    std::vector<CircuitInput> inputs;
    std::vector<Row> rows;
    ErrorKind kind;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"leaf past the leaves, used by no row",
       {CircuitInput::leaf(0), CircuitInput::leaf(2)}, {{0}}, ErrorKind::kIndexOutOfRange,
       "index out of bounds: the len is 2 but the index is 2"},
      {"vacant edge slot", {CircuitInput::memory(1)}, {{}}, ErrorKind::kAbsentValue, ""},
      {"edge past the slots", {CircuitInput::memory(5)}, {{0}}, ErrorKind::kAbsentValue, ""},
      {"inputs resolve in position order",
       {CircuitInput::memory(1), CircuitInput::leaf(7)}, {{0}}, ErrorKind::kAbsentValue, ""},
      {"position past the inputs", {CircuitInput::leaf(0)}, {{0, 3}}, ErrorKind::kIndexOutOfRange,
       "index out of bounds: the len is 1 but the index is 3"},
      {"rows in order: bad position before a later bad shape",
       {CircuitInput::leaf(0), CircuitInput::leaf(1)}, {{0, 4}, {1}}, ErrorKind::kIndexOutOfRange,
       "index out of bounds: the len is 2 but the index is 4"},
      {"within a row, position order: bad shape before a bad position",
       {CircuitInput::leaf(0), CircuitInput::leaf(1)}, {{1, 4}}, ErrorKind::kShapeMismatch,
       "shape mismatch: expected 1 lanes but the value has 2"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlgebraicCircuit node(1);
    // Inputs are added in the case's order, so their positions follow the list.
    for (const CircuitInput& in : c.inputs) {
      if (in.is_leaf())
        node.leaf_input(in.index);
      else
        node.memory_input(in.index);
    }
    // The positions go to add_product as they stand, including ones past the inputs.
    for (const Row& row : c.rows) node.add_product(row);
    // Fuzzy with one lane: only the two-lane leaf 1 has a bad shape.
    Result<Vector> value = node.evaluate<Fuzzy>(circuit);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().kind, c.kind);
    // An empty message means that only the kind is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(value.error().message, c.message);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Evaluation against independent oracles

AlgebraicCircuit burglary_node(std::size_t value_size) {
  // Adds the burglary rows as products of leaf numbers. As the callers below fill the leaves, leaf
  // 2a is atom a's value and leaf 2a + 1 its complement.
  AlgebraicCircuit alarm(value_size);
  for (const auto& row : Burglary::rows()) alarm.add_product(alarm.map_leaf_product(row));
  return alarm;
}

TEST(AlgebraicCircuitTest, BurglaryNetworkInEverySemiring) {
  // Two scenarios side by side, one lane each.
  const double pb[] = {0.3, 0.01};
  const double pe[] = {0.6, 0.0};
  // lanes_of(atom) makes one two-lane value: scenario 0 in lane 0 and scenario 1 in lane 1.
  auto lanes_of = [&](std::size_t atom) {
    std::vector<double> lanes;
    for (int s = 0; s < 2; ++s) lanes.push_back(Burglary::atoms(pb[s], pe[s])[atom]);
    return Vector(lanes);
  };

  std::vector<double> alarm, best, fuzzy, any;
  for (int s = 0; s < 2; ++s) {
    const Burglary::Enumerated listed = Burglary::enumerate(pb[s], pe[s]);
    alarm.push_back(Burglary::alarm(pb[s], pe[s]));
    // The closed-form alarm probability must match the sum over the enumerated worlds before it
    // serves as the LogProb oracle.
    EXPECT_NEAR(listed.total, alarm.back(), 1e-15);
    best.push_back(listed.best);
    fuzzy.push_back(listed.degree);
    any.push_back(listed.truth);
  }

  for_each_semiring<LogProb, MaxProduct, Fuzzy, Boolean>([&]<class S>(S) {
    SCOPED_TRACE(S::name);
    VectorInputs circuit;
    for (std::size_t atom = 0; atom < 4; ++atom) {
      // Each atom adds two leaves in a row: its value, then its complement.
      circuit.leaves.push_back(S::from_probability(lanes_of(atom)));
      circuit.leaves.push_back(S::complement(lanes_of(atom)));
    }
    Result<Vector> value = burglary_node(2).evaluate<S>(circuit);
    ASSERT_TRUE(value.ok()) << value.error().message;
    const Vector probability = S::to_probability(*value);
    // Each semiring is compared with its own oracle: the total for LogProb, the best world for
    // MaxProduct, the degree for Fuzzy and the truth for Boolean.
    const std::vector<double>& expected = S::tag == SemiringTag::kLogProb      ? alarm
                                          : S::tag == SemiringTag::kMaxProduct ? best
                                          : S::tag == SemiringTag::kFuzzy      ? fuzzy
                                                                               : any;
    EXPECT_TRUE(LanesNear(probability, expected, 1e-15));
  });
}

TEST(AlgebraicCircuitTest, BurglaryNetworkGradientsAreTheConditionalProbabilities) {
  const double pb = 0.3, pe = 0.6;
  const std::vector<double> atoms = Burglary::atoms(pb, pe);
  const std::size_t lanes = 9;  // probability + one gradient lane per leaf
  VectorInputs circuit;
  for (std::uint32_t leaf = 0; leaf < 8; ++leaf) {
    // Even leaves are atoms and odd ones their complements, matching the leaf numbering of
    // burglary_node.
    const double p = leaf % 2 == 0 ? atoms[leaf / 2] : 1.0 - atoms[leaf / 2];
    circuit.leaves.push_back(ProbGradient::leaf_value(Vector{p}, leaf, lanes));
  }
  Result<Vector> value = burglary_node(lanes).evaluate<ProbGradient>(circuit);
  ASSERT_TRUE(value.ok()) << value.error().message;
  std::vector<double> expected{Burglary::alarm(pb, pe)};
  for (double g : Burglary::gradients(pb, pe)) expected.push_back(g);
  // The expected lanes are the alarm probability, then one gradient per leaf in leaf order.
  EXPECT_TRUE(LanesNear(*value, expected, 1e-12));
}

// A random flat node over leaves and edge memories, checked in every semiring against sums and
// products computed directly on the probabilities.
struct RandomNode {
  // Counts: 1 to 6 leaves, 0 to 2 edge memories and 1 to 3 lanes.
  std::size_t leaves, edges, lanes;
  std::vector<std::vector<double>> probability;  // per input (leaves, then edges), per lane
  std::vector<Row> rows;                         // over input numbers: leaf k is k, edge e is leaves + e
};

RandomNode random_node(std::mt19937_64& random) {
  auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  // pick includes both ends of its range. The two empty lists are filled below.
  RandomNode n{pick(1, 6), pick(0, 2), pick(1, 3), {}, {}};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t i = 0; i < n.leaves + n.edges; ++i) {
    std::vector<double> lanes;
    for (std::size_t k = 0; k < n.lanes; ++k) {
      // Each lane is exactly 0 one time in ten and exactly 1 one time in ten, otherwise uniform in
      // [0, 1). Products therefore meet exact zeros and units.
      const std::size_t kind = pick(0, 9);  // now and then an exact 0 or 1
      lanes.push_back(kind == 0 ? 0.0 : kind == 1 ? 1.0 : unit(random));
    }
    n.probability.push_back(lanes);
  }
  // There are 1 to 6 rows, and each takes every input with a chance of one in three. Rows may
  // therefore be empty or repeat one another.
  for (std::size_t r = pick(1, 6); r > 0; --r) {
    Row row;
    for (std::size_t i = 0; i < n.leaves + n.edges; ++i) {
      if (pick(0, 2) == 0) row.push_back(i);
    }
    n.rows.push_back(row);
  }
  return n;
}

// Builds the node with its inputs in a shuffled order, so positions differ from input numbers.
AlgebraicCircuit build(const RandomNode& n, std::size_t value_size, std::mt19937_64& random) {
  AlgebraicCircuit node(value_size);
  // order is a shuffled list of input numbers. Adding the inputs in that order makes their
  // positions differ from their input numbers.
  std::vector<std::size_t> order(n.leaves + n.edges);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::size_t> position(order.size());
  for (std::size_t i : order) {
    // position maps each input number to the position it received. Leaves are added by leaf
    // number, and edges by edge number i - leaves.
    position[i] = i < n.leaves ? node.leaf_input(static_cast<std::uint32_t>(i))
                               : node.memory_input(static_cast<std::uint32_t>(i - n.leaves));
  }
  for (const Row& row : n.rows) {
    std::vector<std::size_t> positions;
    for (std::size_t i : row) positions.push_back(position[i]);
    // The positions arrive unsorted, and add_product puts them in order.
    node.add_product(positions);
  }
  return node;
}

TEST(AlgebraicCircuitTest, RandomNodesMatchDirectComputation) {
  // A fixed seed makes every trial repeat from run to run.
  std::mt19937_64 random(20261214);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const RandomNode n = random_node(random);

    // Oracles per lane: sum and max of products, max of minima, or of conjunctions.
    std::vector<double> total(n.lanes, 0.0), best(n.lanes, 0.0), degree(n.lanes, 0.0), truth(n.lanes, 0.0);
    for (std::size_t k = 0; k < n.lanes; ++k) {
      for (const Row& row : n.rows) {
        // Each oracle starts from its value for an empty row: product, minimum and conjunction are
        // all 1.
        double product = 1.0, minimum = 1.0, all = 1.0;
        for (std::size_t i : row) {
          product *= n.probability[i][k];
          minimum = std::min(minimum, n.probability[i][k]);
          // The conjunction is 1 when every input of the row is above 0, and 0 otherwise.
          all = all * (n.probability[i][k] > 0.0 ? 1.0 : 0.0);
        }
        total[k] += product;
        best[k] = std::max(best[k], product);
        degree[k] = std::max(degree[k], minimum);
        truth[k] = std::max(truth[k], all);
      }
    }

    for_each_semiring<LogProb, MaxProduct, Fuzzy, Boolean>([&]<class S>(S) {
      SCOPED_TRACE(S::name);
      VectorInputs circuit;
      for (std::size_t i = 0; i < n.leaves; ++i) {
        circuit.leaves.push_back(S::from_probability(Vector(n.probability[i])));
      }
      for (std::size_t e = 0; e < n.edges; ++e) {
        circuit.memories.emplace_back(S::from_probability(Vector(n.probability[n.leaves + e])));
      }
      // build draws a new shuffle on each call, so each semiring is checked on its own input
      // order.
      Result<Vector> value = build(n, n.lanes, random).evaluate<S>(circuit);
      ASSERT_TRUE(value.ok()) << value.error().message;
      // Sums of products are exact up to rounding; minima, maxima and conjunctions are exact.
      const Vector probability = S::to_probability(*value);
      if (S::tag == SemiringTag::kLogProb) {
        EXPECT_TRUE(LanesNear(probability, total, 1e-12));
      } else if (S::tag == SemiringTag::kMaxProduct) {
        EXPECT_TRUE(LanesNear(probability, best, 1e-12));
      } else {
        // Fuzzy and Boolean results must match exactly, not within a tolerance.
        EXPECT_TRUE(LanesEqual(probability, S::tag == SemiringTag::kFuzzy ? degree : truth));
      }
    });

    // ProbGradient: lane 0 of each leaf only; edge memories are constants without gradients.
    const std::size_t lanes = n.leaves + 1;
    // Lane 0 is the probability, and lane leaf + 1 is each leaf's gradient; with 3 leaves that
    // makes lanes 0 to 3.
    std::vector<double> expected(lanes, 0.0);
    for (const Row& row : n.rows) {
      double product = 1.0;
      for (std::size_t i : row) product *= n.probability[i][0];
      expected[0] += product;
      for (std::size_t leaf : row) {
        // Edge inputs have no gradient lane.
        if (leaf >= n.leaves) continue;
        double others = 1.0;
        // The product of the other inputs is formed directly, not as product / p. random_node
        // gives exact zeros, and 0 / 0 would be NaN.
        for (std::size_t i : row) {
          if (i != leaf) others *= n.probability[i][0];
        }
        // Rows hold each input at most once, so a row's derivative by one of its leaves is the
        // product of the rest.
        expected[leaf + 1] += others;
      }
    }
    VectorInputs circuit;
    for (std::size_t i = 0; i < n.leaves; ++i) {
      circuit.leaves.push_back(ProbGradient::leaf_value(Vector(n.probability[i]), i, lanes));
    }
    for (std::size_t e = 0; e < n.edges; ++e) {
      // An edge memory is lane 0's probability, with every gradient lane 0.
      std::vector<double> constant(lanes, 0.0);
      constant[0] = n.probability[n.leaves + e][0];
      circuit.memories.emplace_back(Vector(constant));
    }
    Result<Vector> value = build(n, lanes, random).evaluate<ProbGradient>(circuit);
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_TRUE(LanesNear(*value, expected, 1e-12));
  }
}

TEST(AlgebraicCircuitTest, EvaluationSharesInputsAndReturnsAFreshVector) {
  VectorInputs circuit;
  circuit.leaves = {Vector{0.5, 0.25}};
  // held is a copy of the leaf's value, and, as the second expectation shows, it shares the leaf's
  // storage.
  Vector held = circuit.leaves[0];
  AlgebraicCircuit node(2);
  node.add_product(node.map_leaf_product(leaves_of({0})));
  Result<Vector> value = node.evaluate<ProbGradient>(circuit);
  ASSERT_TRUE(value.ok());
  // The result lives in new storage, and evaluation does not detach the input from its copy.
  EXPECT_FALSE(value->shares_storage_with(held));
  EXPECT_TRUE(held.shares_storage_with(circuit.leaves[0]));
  // A row of one leaf sums to that leaf's lanes.
  EXPECT_TRUE(LanesEqual(*value, {0.5, 0.25}));
}

// ---------------------------------------------------------------------------------------------
// Nodes of several chunks

constexpr std::size_t kChunk = AlgebraicCircuit::kChunkRows;

// Runs the chunks last first, so that a result that depended on the order chunks run in would
// differ from evaluation without a runner, and counts them.
class BackwardChunks : public ChunkRunner {
 public:
  // Calling reduce for each index from count - 1 down to 0 reverses the chunk order. The count is
  // kept in a mutable field because run is const.
  void run(std::size_t count, const std::function<void(std::size_t)>& reduce) const override {
    chunks += count;
    for (std::size_t c = count; c-- > 0;) reduce(c);
  }
  mutable std::size_t chunks = 0;
};

// evaluate_both evaluates the node without a runner and through BackwardChunks, expects the two
// the same bit for bit (or the same error), and returns the first. The runner must have run one
// chunk for every kChunkRows rows begun, or none for a node of one chunk.
template <class S>
Result<Vector> evaluate_both(const AlgebraicCircuit& node, const EvaluationInputs& inputs) {
  // The reference result: evaluate without a runner.
  Result<Vector> in_order = node.evaluate<S>(inputs);
  EvaluationBuffers<S> buffers;
  Vector backward;
  const BackwardChunks runner;
  // The same node, evaluated through evaluate_into with fresh buffers and BackwardChunks.
  Status status = node.evaluate_into<S>(inputs, buffers, backward, &runner);
  const std::size_t rows = node.products().size();
  // The runner is used only for more than one chunk, and then once per chunk begun. For example,
  // kChunk + 1 rows give (2 kChunk) / kChunk = 2 chunks, while kChunk rows give none.
  EXPECT_EQ(runner.chunks, rows > kChunk ? (rows + kChunk - 1) / kChunk : 0);
  EXPECT_EQ(in_order.ok(), status.ok());
  if (in_order.ok() && status.ok()) {
    // LanesEqual asks for the same bits, so the order the chunks run in must not show in the
    // rounding.
    EXPECT_TRUE(LanesEqual(backward, in_order->to_list()));
  } else if (!in_order.ok() && !status.ok()) {
    // When both fail, the messages must be the same.
    EXPECT_EQ(status.error().message, in_order.error().message);
  }
  return in_order;
}

// A wide node's leaves: per leaf, per lane, a probability.
using LeafProbabilities = std::vector<std::vector<double>>;

LeafProbabilities random_probabilities(std::size_t leaves, std::size_t lanes, std::mt19937_64& random) {
  // The range 0.05 to 0.95 keeps every leaf positive, so the logs are finite and the gradient
  // oracle may divide by a leaf's probability.
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  LeafProbabilities p(leaves, std::vector<double>(lanes));
  for (auto& leaf : p) {
    for (double& lane : leaf) lane = unit(random);
  }
  return p;
}

// random_rows adds `rows` rows of one to four random leaves below `leaves`.
void add_random_rows(AlgebraicCircuit& node, std::size_t rows, std::uint32_t leaves, std::mt19937_64& random) {
  // leaves must be at least 1. Each row draws 1 to 4 leaves, and a leaf drawn twice leaves a
  // shorter row once add_product deduplicates.
  std::uniform_int_distribution<std::uint32_t> leaf(0, leaves - 1);
  std::uniform_int_distribution<std::size_t> length(1, 4);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<std::uint32_t> row(length(random));
    for (std::uint32_t& l : row) l = leaf(random);
    node.add_product(node.map_leaf_product(row));
  }
}

// Direct per-lane sums over the node's rows, in long double: of products, the greatest
// product, the greatest minimum, and whether a row holds only positive leaves.
struct DirectSums {
  std::vector<long double> total, best, degree, truth;
};

// Every input is taken as a leaf whose number indexes p, which holds for the nodes these tests
// build.
DirectSums direct_sums(const AlgebraicCircuit& node, const LeafProbabilities& p, std::size_t lanes) {
  DirectSums d{std::vector<long double>(lanes, 0.0L), std::vector<long double>(lanes, 0.0L),
               std::vector<long double>(lanes, 0.0L), std::vector<long double>(lanes, 0.0L)};
  for (const std::vector<std::size_t>& row : rows_of(node)) {
    for (std::size_t k = 0; k < lanes; ++k) {
      long double product = 1.0L, minimum = 1.0L;
      for (std::size_t position : row) {
        const long double x = p[node.inputs()[position].index][k];
        product *= x;
        minimum = std::min(minimum, x);
      }
      d.total[k] += product;
      d.best[k] = std::max(d.best[k], product);
      d.degree[k] = std::max(d.degree[k], minimum);
      // Every probability is positive, so every row is true: truth becomes 1 once there is any row
      // and stays 0 with none.
      d.truth[k] = 1.0L;
    }
  }
  return d;
}

// The natural logarithm of each lane, as doubles.
std::vector<double> logs(const std::vector<long double>& lanes) {
  std::vector<double> out;
  // The log is taken in long double and only then rounded to double.
  for (long double x : lanes) out.push_back(static_cast<double>(std::log(x)));
  return out;
}

// expect_direct_log_sum checks a LogProb node against the direct sum of its rows.
void expect_direct_log_sum(const AlgebraicCircuit& node, const LeafProbabilities& p) {
  VectorInputs circuit;
  for (const auto& leaf : p) circuit.leaves.push_back(LogProb::from_probability(Vector(leaf)));
  Result<Vector> value = evaluate_both<LogProb>(node, circuit);
  ASSERT_TRUE(value.ok()) << value.error().message;
  // The result is compared with the logs of the direct total, within 1e-12.
  EXPECT_TRUE(LanesNear(*value, logs(direct_sums(node, p, node.value_size()).total), 1e-12));
}

TEST(AlgebraicCircuitTest, NodesOfSeveralChunksMatchDirectSumsInEverySemiring) {
  // Four chunks, the last short; one lane (the node reads lane 0 of each input) and three.
  std::mt19937_64 random(73);
  // One lane, read for every lane, and then three lanes.
  for (std::size_t lanes : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(std::to_string(lanes) + " lanes");
    const std::uint32_t leaves = 24;
    const LeafProbabilities p = random_probabilities(leaves, lanes, random);
    AlgebraicCircuit node(lanes);
    // 3 kChunk + 517 rows give four chunks, the last one short.
    add_random_rows(node, 3 * kChunk + 517, leaves, random);
    const DirectSums direct = direct_sums(node, p, lanes);

    for_each_semiring<LogProb, MaxProduct, Fuzzy, Boolean>([&]<class S>(S) {
      SCOPED_TRACE(S::name);
      VectorInputs circuit;
      for (const auto& leaf : p) circuit.leaves.push_back(S::from_probability(Vector(leaf)));
      Result<Vector> value = evaluate_both<S>(node, circuit);
      ASSERT_TRUE(value.ok()) << value.error().message;
      // The raw lanes are compared here: logs for LogProb and MaxProduct, and the plain degrees
      // and truths for Fuzzy and Boolean.
      if constexpr (S::tag == SemiringTag::kLogProb) {
        EXPECT_TRUE(LanesNear(*value, logs(direct.total), 1e-12));
      } else if constexpr (S::tag == SemiringTag::kMaxProduct) {
        EXPECT_TRUE(LanesNear(*value, logs(direct.best), 1e-12));
      } else {
        const auto& exact = S::tag == SemiringTag::kFuzzy ? direct.degree : direct.truth;
        // Minima are leaf values and truths are 0 or 1, so converting the long doubles to double
        // is exact and equality can be asked.
        EXPECT_TRUE(LanesEqual(*value, std::vector<double>(exact.begin(), exact.end())));
      }
    });

    // ProbGradient: lane 0 of each leaf, a gradient lane per leaf.
    const std::size_t gradient_lanes = leaves + 1;
    AlgebraicCircuit gradient_node(gradient_lanes);
    // 2 kChunk + 1 rows give three chunks, the last holding one row.
    add_random_rows(gradient_node, 2 * kChunk + 1, leaves, random);
    std::vector<long double> expected(gradient_lanes, 0.0L);
    for (const std::vector<std::size_t>& row : rows_of(gradient_node)) {
      long double product = 1.0L;
      for (std::size_t position : row) product *= p[gradient_node.inputs()[position].index][0];
      expected[0] += product;
      for (std::size_t position : row) {
        const std::uint32_t leaf = gradient_node.inputs()[position].index;
        // Rows hold each leaf once, so product / p is the row's derivative by that leaf. p is at
        // least 0.05, so the division is defined.
        expected[leaf + 1] += product / p[leaf][0];
      }
    }
    VectorInputs circuit;
    for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
      circuit.leaves.push_back(ProbGradient::leaf_value(Vector(p[leaf]), leaf, gradient_lanes));
    }
    Result<Vector> value = evaluate_both<ProbGradient>(gradient_node, circuit);
    ASSERT_TRUE(value.ok()) << value.error().message;
    for (std::size_t k = 0; k < gradient_lanes; ++k) {
      // The tolerance is relative to each expected lane, so a leaf in no row must get exactly 0.
      EXPECT_NEAR((*value)[k], static_cast<double>(expected[k]), 1e-12 * static_cast<double>(expected[k]))
          << "lane " << k;
    }
  }
}

TEST(AlgebraicCircuitTest, NaNRowsAcrossChunksFollowTheRulesOfOnePass) {
  // Three chunks of rows of one leaf: q (ln 0.25), NaN or -inf. A NaN row counts once a chunk
  // before it held a finite row, whichever lane path the node takes.
  enum Kind : std::uint32_t { kQuarter, kNotANumber, kMinusInf };
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, Kind>> rows;  // from each row on, until the next entry
    double expected;
  };
  // In the second case, the -inf rows of chunk 0 add nothing, and the NaN opening chunk 1 is not
  // counted. That leaves the 2 kChunk - 1 quarter rows, giving ln(0.25 (2 kChunk - 1)). In the
  // last case only -inf rows come before the NaN chunk, so the sum stays -inf.
  const Case cases[] = {
      {"NaN opening a chunk after finite rows", {{0, kQuarter}, {kChunk, kNotANumber}, {kChunk + 1, kQuarter}}, kNaN},
      {"NaN opening a chunk after -inf rows",
       {{0, kMinusInf}, {kChunk, kNotANumber}, {kChunk + 1, kQuarter}},
       std::log(0.25 * static_cast<double>(2 * kChunk - 1))},
      {"NaN closing the last chunk", {{0, kMinusInf}, {kChunk, kQuarter}, {3 * kChunk - 1, kNotANumber}}, kNaN},
      {"only -inf and NaN", {{0, kMinusInf}, {2 * kChunk, kNotANumber}}, -kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t lanes : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(std::to_string(lanes) + " lanes");
      VectorInputs circuit;
      circuit.leaves = {Vector::filled(lanes, std::log(0.25)), Vector::filled(lanes, kNaN),
                        Vector::filled(lanes, -kInf)};
      AlgebraicCircuit node(lanes);
      std::size_t next = 0;
      Kind kind = kQuarter;
      for (std::size_t r = 0; r < 3 * kChunk; ++r) {
        // The kind switches when the row named by its entry is reached.
        if (next < c.rows.size() && c.rows[next].first == r) kind = c.rows[next++].second;
        // Each row holds one position: that of the current kind's leaf.
        node.add_product({node.leaf_input(kind)});
      }
      Result<Vector> value = evaluate_both<LogProb>(node, circuit);
      ASSERT_TRUE(value.ok());
      EXPECT_TRUE(LanesNear(*value, std::vector<double>(lanes, c.expected), 1e-12));
    }
  }
}

TEST(AlgebraicCircuitTest, AFailingChunkGivesTheFirstFailureInRowOrder) {
  // Fuzzy nodes of two lanes over four chunks: a four-lane leaf, a three-lane leaf and a
  // position past the inputs, each in one row; the first of them in row order is the error,
  // however the chunks run.
  struct Case {
    const char* name;
    std::size_t narrow_row, wide_row, bad_row;
    std::string message;
  };
  // narrow is the message for leaf 1, which has four lanes and is read by narrow_row.
  const std::string narrow = "shape mismatch: expected 2 lanes but the value has 4";
  const std::string bad_position = "index out of bounds: the len is 3 but the index is 99";
  // BackwardChunks runs the last chunk first, so in the first case the bad position opening chunk
  // 3 is met before the narrow row that ends chunk 1. The narrow row's error is still the one
  // given.
  const Case cases[] = {
      {"last row of a chunk first", 2 * kChunk - 1, 2 * kChunk, 3 * kChunk, narrow},
      {"the wider leaf first", 3 * kChunk + 7, kChunk + 2, 2 * kChunk,
       "shape mismatch: expected 2 lanes but the value has 3"},
      {"the position first", 3 * kChunk, 3 * kChunk + 1, 5, bad_position},
      {"all in the last chunk", 3 * kChunk + 9, 3 * kChunk + 8, 3 * kChunk + 10,
       "shape mismatch: expected 2 lanes but the value has 3"},
  };
  VectorInputs circuit;
  circuit.leaves = {Vector{0.5, 0.5}, Vector{0.5, 0.5, 0.5, 0.5}, Vector{0.5, 0.5, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlgebraicCircuit node(2);
    // Leaves 0, 1 and 2 take positions 0, 1 and 2, so position 99 lies past them.
    for (std::uint32_t leaf : {0u, 1u, 2u}) node.leaf_input(leaf);
    // 3 kChunk + 20 rows give four chunks, the last of 20 rows.
    for (std::size_t r = 0; r < 3 * kChunk + 20; ++r) {
      node.add_product(r == c.bad_row ? Row{99} : Row{r == c.narrow_row ? 1u : r == c.wide_row ? 2u : 0u});
    }
    Result<Vector> value = evaluate_both<Fuzzy>(node, circuit);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().message, c.message);
  }
}

TEST(AlgebraicCircuitTest, EveryEditKeepsTheChunksOfItsRows) {
  // Each edit of a node of several chunks, then its value against the direct sum of its rows,
  // and bit for bit against a node built afresh, row by row, with the same inputs and rows.
  std::mt19937_64 random(5);
  // Leaves 0 to 23 fill the random rows, 24, 25 and 27 enter only through the edits, and 26 has
  // rows of its own. The rows added later draw from all 30 leaves.
  const std::uint32_t leaves = 30;
  const LeafProbabilities p = random_probabilities(leaves, 1, random);
  AlgebraicCircuit node(1);
  add_random_rows(node, 2 * kChunk + 300, 24, random);
  // One row of leaf 26 alone for every 97 rows in kChunk. Removing its input later leaves these
  // rows empty.
  for (std::size_t r = 0; r < kChunk; r += 97) node.add_product({node.leaf_input(26)});  // rows of leaf 26 alone
  add_random_rows(node, kChunk - 40, 24, random);
  // check compares the node with the direct sum, and bit for bit with a node given the same inputs
  // and rows one by one, whose chunks are cut afresh.
  auto check = [&](const char* after, const AlgebraicCircuit& n) {
    SCOPED_TRACE(after);
    expect_direct_log_sum(n, p);
    AlgebraicCircuit fresh(1);
    // All inputs are leaves here. Adding them in the same order keeps the positions in the rows
    // matching.
    for (const CircuitInput& in : n.inputs()) fresh.leaf_input(in.index);
    for (const Row& row : rows_of(n)) fresh.add_product(row);
    VectorInputs circuit;
    for (const auto& leaf : p) circuit.leaves.push_back(LogProb::from_probability(Vector(leaf)));
    EXPECT_TRUE(LanesEqual(*n.evaluate<LogProb>(circuit), fresh.evaluate<LogProb>(circuit)->to_list()));
  };
  check("adding rows", node);
  // A copy taken before the edits, checked at the end to show that the edits did not reach it.
  const AlgebraicCircuit copy = node;

  // Rows 5 and kChunk + 1 lie in the first two chunks.
  node.insert_into_product(5, node.leaf_input(24));
  node.insert_into_product(kChunk + 1, node.leaf_input(24));
  check("inserting into two rows", node);
  const std::size_t leaf_25 = node.leaf_input(25);
  // Rows 3, kChunk - 1 and 2 kChunk + 5 lie in three different chunks.
  node.insert_into_products(
      std::vector<std::pair<std::size_t, std::size_t>>{{3, leaf_25}, {kChunk - 1, leaf_25}, {2 * kChunk + 5, leaf_25}});
  check("inserting into rows of three chunks", node);
  node.insert_into_every_product(node.leaf_input(27));
  check("inserting into every row", node);
  // Each removal moves every later row down, across the chunk boundaries.
  node.remove_product(10);
  node.remove_product(2 * kChunk);
  check("removing two rows", node);
  // Leaf 27, which is in every row, is removed again.
  node.remove_input(*node.leaf_position(27));
  check("removing an input", node);
  const std::size_t rows = node.products().size();
  // Without leaf 26 its own rows are empty, so remove_empty_products must shorten the node.
  node.remove_input(*node.leaf_position(26));
  node.remove_empty_products();
  EXPECT_LT(node.products().size(), rows);
  check("removing the rows left empty", node);
  add_random_rows(node, kChunk, leaves, random);
  check("adding a chunk of rows", node);

  std::vector<std::size_t> every_other;
  for (std::size_t r = 0; r < node.products().size(); r += 2) every_other.push_back(r);
  // from_products with every even row; the dereference relies on the node having rows.
  check("the rows taken by from_products", *AlgebraicCircuit::from_products(node, every_other));
  // Both halves are dereferenced, so leaf 3 must be in some rows but not in all.
  auto [with_leaf, without_leaf] = node.split_on_leaf(3);
  check("the rows with the leaf split off", *with_leaf);
  check("the rows without it", *without_leaf);

  check("a copy, after the edits of the original", copy);
  AlgebraicCircuit assigned(1);
  // After copy assignment, editing the original must leave the assigned node as it was.
  assigned = node;
  node.remove_product(0);
  check("a copy assigned", assigned);
  check("the original edited after the copy", node);
}

TEST(AlgebraicCircuitTest, RaisingChildrenKeepsTheChunksOfItsRows) {
  // Raising takes rows out of the first chunk and appends others, so every later chunk starts
  // elsewhere; the value must be, bit for bit, that of the same rows added one by one.
  std::mt19937_64 random(11);
  const LeafProbabilities p = random_probabilities(30, 1, random);
  VectorInputs circuit;
  for (const auto& leaf : p) circuit.leaves.push_back(LogProb::from_probability(Vector(leaf)));
  // Six memory slots, each with probability 0.4.
  circuit.memories.assign(6, LogProb::from_probability(Vector{0.4}));
  AlgebraicCircuit node(1);
  add_random_rows(node, 2 * kChunk + 300, 24, random);
  std::vector<AlgebraicCircuit::RaisedChild> children;
  for (std::uint32_t edge = 0; edge < 3; ++edge) {
    // Edge e's memory joins row 10 e, so rows 0, 10 and 20, all in the first chunk.
    const std::size_t position = node.memory_input(edge);
    node.insert_into_product(10 * edge, position);
    // One RaisedChild per edge, naming the memory's position.
    children.push_back({position, 2, 3 + edge, std::nullopt});
  }
  // After three children the node is six rows longer, as the next line asserts.
  node.take_raised_children(29, children);
  ASSERT_EQ(node.products().size(), 2 * kChunk + 300 + 3 * 2);

  AlgebraicCircuit fresh(1);
  // fresh gets the same inputs, leaf or memory, in the same order, so the positions in the raised
  // rows mean the same there.
  for (const CircuitInput& in : node.inputs()) {
    if (in.is_leaf()) {
      fresh.leaf_input(in.index);
    } else {
      fresh.memory_input(in.index);
    }
  }
  for (const Row& row : rows_of(node)) fresh.add_product(row);
  Result<Vector> raised = node.evaluate<LogProb>(circuit);
  ASSERT_TRUE(raised.ok()) << raised.error().message;
  // Equal bits: the chunks of the raised node must sum exactly as those of the fresh one do.
  EXPECT_TRUE(LanesEqual(*raised, fresh.evaluate<LogProb>(circuit)->to_list()));
}

}  // namespace
}  // namespace quorl
