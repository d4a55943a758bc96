/*
 * Checks how one leaf or a leaf-and-twin pair takes a new value in every semiring: the lane
 * tolerance of values_equal, the observation and direct-probability write paths, pairs, refusals,
 * ProbGradient's gradient lanes, and the probability-side predicates that must agree with the
 * leaf's own test. LeafFields holds the three circuit fields that the free update functions take,
 * so tests call them without a circuit. After each write a test checks three effects: the stored
 * lanes, the dependents marked in invalid_nodes, and whether the leaf's filter got a timestamp. A
 * write judged no change must leave all three alone, down to the shared storage of the value.
 */
#include "circuit/leaf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "test_values.h"

namespace quorl {
namespace {

using testing::for_each_semiring;
using testing::kInf;
using testing::kNaN;
using testing::LanesEqual;
using testing::LanesNear;

// A circuit's three fields that a leaf update touches.
template <class S>
struct LeafFields {
  // Each leaf's index equals its position in this vector, which the update functions use to find
  // it.
  std::vector<Leaf<S>> leafs;
  NodeMarks invalid_nodes;
  std::size_t value_size = 1;

  // Each input becomes a leaf named leafN with frequency 0 and index N. The Result is dereferenced
  // unchecked, so every input here must be one that create accepts.
  explicit LeafFields(std::vector<Vector> probabilities, std::size_t lanes = 1) : value_size(lanes) {
    for (Vector& p : probabilities) {
      Result<Leaf<S>> leaf = Leaf<S>::create(std::move(p), 0.0, "leaf" + std::to_string(leafs.size()), leafs.size());
      leafs.push_back(std::move(*leaf));
      // The dependents are 7 and 10 plus the new count, so leaf 0 gets {7, 11} and leaf 1 gets {7,
      // 12}. That is why a marked leaf shows {7, 11} and a marked pair shows {7, 11, 12}, with the
      // shared node 7 appearing once.
      leafs.back().dependents = {7, static_cast<std::uint32_t>(10 + leafs.size())};
    }
  }
  // Whether apply goes through apply_leaf_probabilities instead of an observation.
  bool direct = false;

  // The direct path hands plain doubles to apply_leaf_probabilities. The other path wraps the
  // value in an Observation and calls apply_leaf_value. Both paths must reach the same decision.
  Status apply(std::uint32_t index, Vector value, double timestamp = 1.0) {
    if (direct) {
      std::vector<double> lanes = value.to_list();
      return apply_leaf_probabilities<S>(leafs, invalid_nodes, value_size, index, lanes, timestamp);
    }
    Observation<S> observation = Observation<S>::from_probabilities(std::move(value));
    return apply_leaf_value<S>(leafs, invalid_nodes, value_size, index, observation, timestamp);
  }
  // Applies p to `index` and 1 - p to `twin`, as a listener does.
  Status apply_pair(std::uint32_t index, std::uint32_t twin, Vector value, double timestamp = 1.0) {
    // The complement is built before value is moved into the observation; in the other order it
    // would read a moved-from vector.
    Observation<S> complement = Observation<S>::from_complement(value);
    Observation<S> observation = Observation<S>::from_probabilities(std::move(value));
    return apply_leaf_pair<S>(leafs, invalid_nodes, value_size, index, twin, observation, complement, timestamp);
  }
};

// The lane tolerance is 0.001 per lane. Every row is checked in both argument orders because
// equality must be symmetric. Identical means exact lane equality, so 0.5 against 0.5009 is equal
// but not identical.
TEST(ValuesEqualTest, ToleranceAndSpecialValues) {
  struct Row {
    Vector a, b;
    bool equal, identical;
  };
  // The rows cover these rules: different lane counts are never equal, NaN never equals anything
  // including NaN, 0.0 and -0.0 are identical, and an infinity equals only the same infinity,
  // never a large finite value.
  const Row rows[] = {
      {Vector{0.5}, Vector{0.5009}, true, false},
      {Vector{0.5}, Vector{0.501}, false, false},  // 0.501 - 0.5 rounds just above 0.001
      {Vector{0.5}, Vector{0.5011}, false, false},
      {Vector{0.5, 0.2}, Vector{0.5, 0.2011}, false, false},
      {Vector{}, Vector{}, true, true},
      {Vector{0.5}, Vector{0.5, 0.5}, false, false},
      {Vector{0.25, 0.5}, Vector{0.25, 0.5}, true, true},
      {Vector{0.0}, Vector{-0.0}, true, true},
      {Vector{kNaN}, Vector{kNaN}, false, false},
      {Vector{0.5, kNaN}, Vector{0.5, 0.5}, false, false},
      // Equal infinities are equal lanes (their difference is NaN): ln 0 against ln 0.
      {Vector{-kInf}, Vector{-kInf}, true, true},
      {Vector{kInf}, Vector{kInf}, true, true},
      {Vector{-kInf, 0.0}, Vector{-kInf, 0.0005}, true, false},
      {Vector{-kInf}, Vector{kInf}, false, false},
      {Vector{-kInf}, Vector{-1e308}, false, false},
      {Vector{0.0, 1.0}, Vector{0.0005, 1.0}, true, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    // Both orders are checked so that a one-sided test cannot pass.
    EXPECT_EQ(values_equal(rows[i].a, rows[i].b), rows[i].equal);
    EXPECT_EQ(values_equal(rows[i].b, rows[i].a), rows[i].equal);
    EXPECT_EQ(values_identical(rows[i].a, rows[i].b), rows[i].identical);
  }
}

// Each row gives a value inside the semiring's tolerance and one outside it. Boolean compares only
// whether p is above 0, so 0.2 becomes 0.9 with no change but 0.0 is a change. Fuzzy and
// ProbGradient compare p directly, while LogProb and MaxProduct compare ln p, which makes their
// band narrower.
TEST(LeafTest, ObservationsWithinTheToleranceChangeNothing) {
  struct Row {
    const char* name;
    SemiringTag tag;
    double start, unchanged, changed;
  };
  const Row rows[] = {
      {"LogProb", SemiringTag::kLogProb, 0.5, 0.5005, 0.501},
      {"MaxProduct", SemiringTag::kMaxProduct, 0.5, 0.5005, 0.501},
      {"Fuzzy", SemiringTag::kFuzzy, 0.5, 0.5009, 0.5011},
      {"Boolean", SemiringTag::kBoolean, 0.2, 0.9, 0.0},
      {"ProbGradient", SemiringTag::kProbGradient, 0.5, 0.5009, 0.5011},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    visit_semiring(row.tag, [&]<class S>(S) {
      for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "from probabilities" : "from an observation");
        LeafFields<S> fields({Vector{row.start}});
        fields.direct = direct;
        // This copy shares the leaf's storage, so shares_storage_with below shows that an ignored
        // write left the buffer untouched.
        const Vector before = fields.leafs[0].value;
        ASSERT_TRUE(fields.apply(0, Vector{row.unchanged}, 5.0).ok());
        EXPECT_TRUE(fields.leafs[0].value.shares_storage_with(before));
        EXPECT_TRUE(fields.invalid_nodes.empty());
        EXPECT_FALSE(fields.leafs[0].filter.last_timestamp().has_value());

        ASSERT_TRUE(fields.apply(0, Vector{row.changed}, 5.0).ok());
        EXPECT_TRUE(LanesEqual(fields.leafs[0].value, to_leaf_value<S>(Vector{row.changed}, 0, 1).to_list()));
        // The first stamped write leaves the frequency at 0, since the filter has only one
        // timestamp yet.
        EXPECT_EQ(fields.leafs[0].frequency, 0.0);
        EXPECT_EQ(fields.leafs[0].filter.last_timestamp(), 5.0);
        EXPECT_EQ(fields.invalid_nodes, (HashSet<std::uint32_t>{7, 11}));
        // The earlier copy still holds the start value, so a change writes fresh storage instead
        // of overwriting the storage the copy shares.
        EXPECT_TRUE(LanesEqual(before, to_leaf_value<S>(Vector{row.start}, 0, 1).to_list()));
      }
    });
  }
}

TEST(LeafTest, LogProbValuesAndTheLogarithmsTolerance) {
  LeafFields<LogProb> fields({Vector{0.5}, Vector{0.0}});
  // ln 0.5 is -0.6931471805599453.
  EXPECT_TRUE(LanesEqual(fields.leafs[0].value, {-0.6931471805599453}));
  // ln 0 is -inf: observing 0 again is no change, though -inf minus -inf is NaN.
  EXPECT_TRUE(LanesEqual(fields.leafs[1].value, {-kInf}));
  // Two writes of 0 at different times are both no change, so the filter never gets a timestamp.
  for (double t : {1.0, 2.0}) {
    ASSERT_TRUE(fields.apply(1, Vector{0.0}, t).ok());
    EXPECT_FALSE(fields.leafs[1].filter.last_timestamp().has_value());
  }
  EXPECT_TRUE(fields.invalid_nodes.empty());
  // Any probability above 0 is a change from ln 0, however small.
  ASSERT_TRUE(fields.apply(1, Vector{1e-300}, 3.0).ok());
  EXPECT_EQ(fields.leafs[1].filter.last_timestamp(), 3.0);
  // The next expectation looks for marks from this write alone.
  fields.invalid_nodes.clear();
  // A NaN probability always counts as a change, so the leaf's dependents get marked.
  ASSERT_TRUE(fields.apply(0, Vector{kNaN}).ok());
  EXPECT_FALSE(fields.invalid_nodes.empty());
}

// Writes of 0 and 1 again, to a leaf alone, to a leaf and its twin, and from the caller's
// storage, in every semiring: under LogProb and MaxProduct one side of the pair holds ln 0 = -inf.
TEST(LeafTest, RepeatedCertainValuesAreNoChangeInEverySemiring) {
  // Covers all five semiring tags.
  for (SemiringTag tag : {SemiringTag::kLogProb, SemiringTag::kMaxProduct, SemiringTag::kFuzzy, SemiringTag::kBoolean,
                          SemiringTag::kProbGradient}) {
    visit_semiring(tag, [&]<class S>(S) {
      for (double p : {0.0, 1.0}) {
        for (std::size_t lanes : {std::size_t{1}, std::size_t{3}}) {
          SCOPED_TRACE(std::string(S::name) + " p=" + std::to_string(p) + " lanes=" + std::to_string(lanes));
          // The leaf and its twin start elsewhere; the first write is a change, every later one none.
          const std::size_t value_size = S::tag == SemiringTag::kProbGradient ? 3 : lanes;
          LeafFields<S> fields({Vector::filled(lanes, 0.5), Vector::filled(lanes, 0.5)}, value_size);
          ASSERT_TRUE(fields.apply_pair(0, 1, Vector::filled(lanes, p), 1.0).ok());
          // The first pair write marks the dependents of both leaves.
          EXPECT_EQ(fields.invalid_nodes, (HashSet<std::uint32_t>{7, 11, 12}));
          fields.invalid_nodes.clear();
          const Vector held = fields.leafs[0].value, twin = fields.leafs[1].value;
          // Each round repeats the same certain value four ways: as a pair, to the leaf alone, to
          // the twin alone with 1 - p, and directly from probabilities. None of these may count as
          // a change.
          for (int write = 0; write < 10; ++write) {
            const double t = 2.0 + 0.1 * write;
            ASSERT_TRUE(fields.apply_pair(0, 1, Vector::filled(lanes, p), t).ok());
            ASSERT_TRUE(fields.apply(0, Vector::filled(lanes, p), t).ok());
            ASSERT_TRUE(fields.apply(1, Vector::filled(lanes, 1.0 - p), t).ok());
            fields.direct = true;
            ASSERT_TRUE(fields.apply(0, Vector::filled(lanes, p), t).ok());
            fields.direct = false;
          }
          EXPECT_TRUE(fields.invalid_nodes.empty());
          // No write replaced either buffer, so both leaves still share storage with the copies
          // taken after the first write.
          EXPECT_TRUE(fields.leafs[0].value.shares_storage_with(held));
          EXPECT_TRUE(fields.leafs[1].value.shares_storage_with(twin));
          for (const auto& leaf : fields.leafs) {
            // The filter saw the first write alone: the frequency is not the rate of the writes.
            EXPECT_EQ(leaf.filter.last_timestamp(), 1.0);
            EXPECT_EQ(leaf.frequency, 0.0);
          }
        }
      }
    });
  }
}

// Fitting writes exactly: a step smaller than the tolerance changes the leaf, an equal value
// (also an infinite one) does not.
TEST(LeafTest, AnExactTestTakesEveryDifferentValue) {
  // With ChangeTest::kExact, a step of 0.0004 is taken even though the tolerance would ignore it.
  // Leaf 0's value {0.5004, 1.0, 0.0} holds the probability, its own gradient lane set to 1, and
  // the other leaf's gradient lane set to 0.
  LeafFields<ProbGradient> gradient({Vector::filled(3, 0.5), Vector::filled(3, 0.5)}, 3);
  Observation<ProbGradient> small = Observation<ProbGradient>::from_probabilities(Vector{0.5004});
  ASSERT_TRUE(
      apply_leaf_value<ProbGradient>(gradient.leafs, gradient.invalid_nodes, 3, 0, small, 1.0, ChangeTest::kExact)
          .ok());
  EXPECT_TRUE(LanesEqual(gradient.leafs[0].value, {0.5004, 1.0, 0.0}));
  EXPECT_EQ(gradient.invalid_nodes, (HashSet<std::uint32_t>{7, 11}));
  gradient.invalid_nodes.clear();
  // The pair writes leaf 0's current 0.5004 and gives the twin the complement of 0.5, which equals
  // the twin's starting 0.5. Nothing differs exactly, so nothing is marked and the filter keeps
  // the earlier stamp of 1.0.
  Observation<ProbGradient> same = Observation<ProbGradient>::from_probabilities(Vector{0.5004});
  Observation<ProbGradient> twin = Observation<ProbGradient>::from_complement(Vector{0.5});
  ASSERT_TRUE(apply_leaf_pair<ProbGradient>(gradient.leafs, gradient.invalid_nodes, 3, 0, 1, same, twin, 2.0,
                                            ChangeTest::kExact)
                  .ok());
  EXPECT_TRUE(gradient.invalid_nodes.empty());
  EXPECT_EQ(gradient.leafs[0].filter.last_timestamp(), 1.0);

  // Even the exact test treats ln 0 against ln 0 as equal, although -inf minus -inf is NaN.
  LeafFields<LogProb> log({Vector{0.0}});
  Observation<LogProb> zero = Observation<LogProb>::from_probabilities(Vector{0.0});
  ASSERT_TRUE(apply_leaf_value<LogProb>(log.leafs, log.invalid_nodes, 1, 0, zero, 1.0, ChangeTest::kExact).ok());
  EXPECT_TRUE(log.invalid_nodes.empty());
}

// Fuzzy accepts values of any lane count. Going from one lane to two, then from two to none, is
// stored each time. A second empty value matches the stored empty one, so it marks nothing.
TEST(LeafTest, ALaneCountChangeIsAlwaysAChange) {
  for (bool direct : {false, true}) {
    LeafFields<Fuzzy> fields({Vector{0.5}});
    fields.direct = direct;
    ASSERT_TRUE(fields.apply(0, Vector{0.5, 0.5}).ok());
    EXPECT_TRUE(LanesEqual(fields.leafs[0].value, {0.5, 0.5}));
    ASSERT_TRUE(fields.apply(0, Vector{}).ok());
    EXPECT_TRUE(fields.leafs[0].value.empty());
    fields.invalid_nodes.clear();
    ASSERT_TRUE(fields.apply(0, Vector{}).ok());
    EXPECT_TRUE(fields.invalid_nodes.empty());
  }
}

// On the direct path the leaf's own buffer is overwritten in place while nothing else shares it,
// so the data pointer stays the same. Once the copy held shares it, the write allocates new
// storage and held keeps the old lanes.
TEST(LeafTest, ProbabilitiesOverwriteOnlyLanesNothingElseHolds) {
  LeafFields<LogProb> fields({Vector{0.5, 0.25}});
  fields.direct = true;
  const double* own = fields.leafs[0].value.view().data;
  ASSERT_TRUE(fields.apply(0, Vector{0.25, 0.5}).ok());
  EXPECT_EQ(fields.leafs[0].value.view().data, own);
  EXPECT_TRUE(LanesEqual(fields.leafs[0].value, {std::log(0.25), std::log(0.5)}));

  const Vector held = fields.leafs[0].value;
  ASSERT_TRUE(fields.apply(0, Vector{0.125, 0.5}).ok());
  EXPECT_FALSE(fields.leafs[0].value.shares_storage_with(held));
  EXPECT_TRUE(LanesEqual(fields.leafs[0].value, {std::log(0.125), std::log(0.5)}));
  EXPECT_TRUE(LanesEqual(held, {std::log(0.25), std::log(0.5)}));
}

// create seeds both the frequency and the filter's first state with 7.5. The first stamped write,
// at time 100, sets the frequency to 0. Only the second stamped write, one time unit later, gives
// a frequency derived from the gap between writes.
TEST(LeafTest, FrequencyGoesThroughThreeStages) {
  Result<Leaf<LogProb>> made = Leaf<LogProb>::create(Vector{0.1}, 7.5, "x", 0);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->frequency, 7.5);
  EXPECT_EQ(made->filter.state()[0], 7.5);

  LeafFields<LogProb> fields({Vector{0.1}});
  ASSERT_TRUE(fields.apply(0, Vector{0.2}, 100.0).ok());
  EXPECT_EQ(fields.leafs[0].frequency, 0.0);
  ASSERT_TRUE(fields.apply(0, Vector{0.3}, 101.0).ok());
  EXPECT_NEAR(fields.leafs[0].frequency, 1.00038, 5e-6);
}

// Under ProbGradient a leaf stores its probability in lane 0 and sets its own gradient lane, lane
// 1 plus its index, to 1. Leaf 1 in four lanes therefore holds {0.3, 0, 1, 0}. Input lanes after
// lane 0 are not read, so {0.3, 0.9} is no change. A five-lane input yields five stored lanes, and
// that lane-count change marks the dependents.
TEST(LeafTest, ProbGradientLeavesTakeLaneZeroAndTheirOwnGradientLane) {
  LeafFields<ProbGradient> fields({Vector{0.0}, Vector{0.0}, Vector{0.0}, Vector{0.0}}, 4);
  ASSERT_TRUE(fields.apply(1, Vector{0.3}).ok());
  EXPECT_TRUE(LanesEqual(fields.leafs[1].value, {0.3, 0.0, 1.0, 0.0}));
  fields.invalid_nodes.clear();
  ASSERT_TRUE(fields.apply(1, Vector{0.3, 0.9}).ok());
  EXPECT_TRUE(fields.invalid_nodes.empty());
  ASSERT_TRUE(fields.apply(1, Vector{0.3, 5.0, 5.0, 5.0, 5.0}).ok());
  EXPECT_TRUE(LanesEqual(fields.leafs[1].value, {0.3, 0.0, 1.0, 0.0, 0.0}));
  EXPECT_FALSE(fields.invalid_nodes.empty());
  // Leaf 3's gradient lane would be lane 4, which four lanes do not have.
  ASSERT_TRUE(fields.apply(3, Vector{0.6}).ok());
  EXPECT_TRUE(LanesEqual(fields.leafs[3].value, {0.6, 0.0, 0.0, 0.0}));
}

// On an index equal to the number of leaves, both paths refuse with kIndexOutOfRange and this
// exact message, and no leaf is marked or stamped. ProbGradient refuses an empty value with kValue
// and keeps the old storage, and create also refuses an empty value there, while LogProb accepts
// one.
TEST(LeafTest, RefusalsChangeNothing) {
  for (bool direct : {false, true}) {
    LeafFields<LogProb> fields({Vector{0.1}, Vector{0.2}, Vector{0.3}});
    fields.direct = direct;
    Status refused = fields.apply(3, Vector{0.9});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kIndexOutOfRange);
    EXPECT_EQ(refused.error().message, "index out of bounds: the len is 3 but the index is 3");
    EXPECT_TRUE(fields.invalid_nodes.empty());
    for (const auto& leaf : fields.leafs) EXPECT_FALSE(leaf.filter.last_timestamp().has_value());

    LeafFields<ProbGradient> gradient({Vector{0.1}}, 2);
    gradient.direct = direct;
    const Vector before = gradient.leafs[0].value;
    Status empty = gradient.apply(0, Vector{});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind, ErrorKind::kValue);
    EXPECT_TRUE(gradient.leafs[0].value.shares_storage_with(before));
    EXPECT_FALSE(Leaf<ProbGradient>::create(Vector{}, 0.0, "x", 0).ok());
    EXPECT_TRUE(Leaf<LogProb>::create(Vector{}, 0.0, "x", 0).ok());
  }
}

// A pair moves together: if either the leaf or its twin is outside the tolerance, both take the
// new value. For example, 0.99 to 0.9891 moves ln p by about 0.0009, inside the tolerance, but
// moves ln(1 - p) from ln 0.01 to ln 0.0109, about 0.086, outside it.
TEST(LeafTest, ALeafAndItsTwinChangeTogether) {
  // Under LogProb the tolerance applies to ln p: near 0 the leaf moves far more than its twin,
  // near 1 the twin does.
  struct Row {
    const char* name;
    double start, next;
    bool leaf_alone_moves, twin_alone_moves;
  };
  const Row rows[] = {
      {"small p: only the leaf would move", 0.01, 0.0109, true, false},
      {"large p: only the twin would move", 0.99, 0.9891, false, true},
      {"both move", 0.5, 0.6, true, true},
      {"neither moves", 0.5, 0.5004, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The premise: what the tolerance says about each leaf on its own.
    EXPECT_EQ(!values_equal(LogProb::from_probability(Vector{row.start}), LogProb::from_probability(Vector{row.next})),
              row.leaf_alone_moves);
    EXPECT_EQ(!values_equal(LogProb::from_probability(Vector{1.0 - row.start}),
                            LogProb::from_probability(Vector{1.0 - row.next})),
              row.twin_alone_moves);

    LeafFields<LogProb> fields({Vector{row.start}, Vector{1.0 - row.start}});
    ASSERT_TRUE(fields.apply_pair(0, 1, Vector{row.next}, 5.0).ok());
    // The pair changes when either side alone would, and then both leaves get stamped and both
    // sets of dependents are marked.
    const bool moves = row.leaf_alone_moves || row.twin_alone_moves;
    const double leaf = moves ? row.next : row.start;
    EXPECT_TRUE(LanesNear(fields.leafs[0].value, {std::log(leaf)}, 1e-15));
    EXPECT_TRUE(LanesNear(fields.leafs[1].value, {std::log(1.0 - leaf)}, 1e-15));
    for (const auto& changed : fields.leafs) {
      EXPECT_EQ(changed.filter.last_timestamp(), moves ? std::optional<double>(5.0) : std::nullopt);
    }
    EXPECT_EQ(fields.invalid_nodes, (moves ? HashSet<std::uint32_t>{7, 11, 12} : HashSet<std::uint32_t>{}));
  }
}

TEST(LeafTest, APairRefusedByEitherLeafChangesNeither) {
  LeafFields<LogProb> fields({Vector{0.1}, Vector{0.9}});
  // The out-of-range index comes first in one case and second in the other. Either way the whole
  // pair is refused with the same message, before either leaf is touched.
  for (auto [index, twin] : {std::pair<std::uint32_t, std::uint32_t>{0, 2}, {2, 1}}) {
    Status refused = fields.apply_pair(index, twin, Vector{0.5});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kIndexOutOfRange);
    EXPECT_EQ(refused.error().message, "index out of bounds: the len is 2 but the index is 2");
  }
  EXPECT_TRUE(fields.invalid_nodes.empty());
  EXPECT_TRUE(LanesNear(fields.leafs[0].value, {std::log(0.1)}, 1e-15));
  for (const auto& leaf : fields.leafs) EXPECT_FALSE(leaf.filter.last_timestamp().has_value());

  // Under ProbGradient an empty value is refused with kValue, and nothing is marked.
  LeafFields<ProbGradient> gradient({Vector{0.1}, Vector{0.9}}, 3);
  Status empty = gradient.apply_pair(0, 1, Vector{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, ErrorKind::kValue);
  EXPECT_TRUE(gradient.invalid_nodes.empty());
  // Each leaf of an accepted pair takes its own gradient lane.
  ASSERT_TRUE(gradient.apply_pair(0, 1, Vector{0.3}).ok());
  EXPECT_TRUE(LanesEqual(gradient.leafs[0].value, {0.3, 1.0, 0.0}));
  EXPECT_TRUE(LanesEqual(gradient.leafs[1].value, {0.7, 0.0, 1.0}));
}

// pair names the first leaf as given and the twin with a leading '-', at indices 0 and 1, with the
// value and its complement. For example, LogProb 0.2 gives ln 0.2 = -1.609… and ln 0.8 = -0.223….
// Boolean turns any p above 0 into 1 and its twin into 0. The twin's 0.30000000000000004 is 1 -
// 0.7 in doubles.
TEST(LeafTest, PairsHoldTheValueAndItsComplement) {
  struct Row {
    const char* name;
    SemiringTag tag;
    Vector probabilities;
    std::vector<double> leaf, twin;
  };
  const Row rows[] = {
      {"LogProb", SemiringTag::kLogProb, Vector{0.2}, {-1.6094379124341003}, {-0.2231435513142097}},
      {"Boolean true", SemiringTag::kBoolean, Vector{0.3}, {1.0}, {0.0}},
      {"Boolean false", SemiringTag::kBoolean, Vector{0.0}, {0.0}, {1.0}},
      {"Fuzzy", SemiringTag::kFuzzy, Vector{0.25, 1.0}, {0.25, 1.0}, {0.75, 0.0}},
      {"ProbGradient one lane", SemiringTag::kProbGradient, Vector{0.7}, {0.7}, {0.30000000000000004}},
      {"ProbGradient two lanes",
       SemiringTag::kProbGradient,
       Vector{0.7, 0.7},
       {0.7, 1.0},
       {0.30000000000000004, 0.30000000000000004}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    visit_semiring(row.tag, [&]<class S>(S) {
      auto made = Leaf<S>::pair("rain", row.probabilities);
      ASSERT_TRUE(made.ok());
      auto& [name, leaves] = *made;
      EXPECT_EQ(name, "rain");
      EXPECT_EQ(leaves[0].name, "rain");
      EXPECT_EQ(leaves[1].name, "-rain");
      EXPECT_EQ(leaves[0].index, 0u);
      EXPECT_EQ(leaves[1].index, 1u);
      EXPECT_TRUE(LanesEqual(leaves[0].value, row.leaf));
      EXPECT_TRUE(LanesEqual(leaves[1].value, row.twin));
      EXPECT_EQ(leaves[1].frequency, 0.0);
    });
  }
  // An empty value is refused under ProbGradient, as it is by create.
  EXPECT_FALSE(Leaf<ProbGradient>::pair("x", Vector{}).ok());
}

// --- what a leaf would take as a change, told from probabilities ---------------------------------

template <class S>
bool change_of(std::vector<double> held, std::vector<double> next, bool complement = false) {
  const Vector a(held), b(next);
  return probabilities_change<S>(a.view(), b.view(), complement);
}

TEST(ProbabilitiesChangeTest, TellsAChangeAsTheLeafDoesInTheSemiringsForm) {
  // LogProb and MaxProduct compare ln p: 0.5 and 0.5005 differ by 0.0009995, 0.5 and 0.501 by
  // 0.0019980. Fuzzy and ProbGradient compare p. Boolean only whether p is above 0.
  EXPECT_FALSE(change_of<LogProb>({0.5}, {0.5005}));
  EXPECT_TRUE(change_of<LogProb>({0.5}, {0.501}));
  EXPECT_FALSE(change_of<MaxProduct>({0.5}, {0.5005}));
  EXPECT_TRUE(change_of<MaxProduct>({0.5}, {0.501}));
  EXPECT_FALSE(change_of<Fuzzy>({0.5}, {0.5009}));
  EXPECT_TRUE(change_of<Fuzzy>({0.5}, {0.5011}));
  EXPECT_FALSE(change_of<Boolean>({0.2}, {0.9}));
  EXPECT_TRUE(change_of<Boolean>({0.2}, {0.0}));
  // Small probabilities stretch in the log: 0.0010 and 0.0011 are apart as logarithms only.
  EXPECT_TRUE(change_of<LogProb>({0.0010}, {0.0011}));
  EXPECT_FALSE(change_of<Fuzzy>({0.0010}, {0.0011}));
  // The complement, as a twin or an inverted reader takes it: ln 0.0010 against ln 0.0011 again.
  EXPECT_TRUE(change_of<LogProb>({0.9990}, {0.9989}, true));
  EXPECT_FALSE(change_of<LogProb>({0.9990}, {0.9989}));
  EXPECT_FALSE(change_of<Boolean>({0.3}, {0.6}, true));
  EXPECT_TRUE(change_of<Boolean>({0.3}, {1.0}, true));
  // Any lane decides; an equal lane never changes, also where its form is infinite; NaN always
  // does; another lane count does.
  EXPECT_TRUE(change_of<Fuzzy>({0.5, 0.5}, {0.5, 0.6}));
  EXPECT_FALSE(change_of<LogProb>({0.0}, {0.0}));
  EXPECT_TRUE(change_of<LogProb>({0.0}, {0.0005}));
  EXPECT_TRUE(change_of<Fuzzy>({kNaN}, {kNaN}));
  EXPECT_TRUE(change_of<Fuzzy>({0.5}, {0.5, 0.5}));
  EXPECT_FALSE(change_of<Fuzzy>({}, {}));
  // ProbGradient reads lane 0 only, and refuses a value without lanes: no change.
  EXPECT_FALSE(change_of<ProbGradient>({0.3, 0.1}, {0.3, 0.9}));
  // ProbGradient compares lane 0 as a plain probability: 0.3 to 0.302 differs by 0.002, outside
  // the tolerance, and so does its complement.
  EXPECT_TRUE(change_of<ProbGradient>({0.3}, {0.302}));
  EXPECT_TRUE(change_of<ProbGradient>({0.3}, {0.302}, true));
  EXPECT_FALSE(change_of<ProbGradient>({0.3}, {0.3009}, true));
  EXPECT_FALSE(change_of<ProbGradient>({0.3}, {}));
}

// For 201 base points and scaled neighbours, probabilities_change must match values_equal on the
// converted LogProb values, for both p and its complement and under LogProb and MaxProduct alike.
// The neighbours include steps right at the 0.001 log edge and within 1e-13 of it.
TEST(ProbabilitiesChangeTest, AgreesWithTheLeafsOwnTestAlsoAtTheEdgeOfTheTolerance) {
  // Pairs spread over the unit interval and pairs whose logarithms lie a hair inside or outside
  // 0.001 apart, against values_equal on the converted values.
  std::vector<std::pair<double, double>> pairs;
  for (int i = 0; i <= 200; ++i) {
    // For i = 0 the base is 1e-300 instead of 0, so its scaled neighbours are not all 0 too.
    const double a = i == 0 ? 1e-300 : i / 200.0;
    for (double step : {0.0, 1e-4, 9.99e-4, 1e-3, 1.001e-3, 0.01, 0.5}) pairs.emplace_back(a, a * (1.0 - step));
    for (double edge : {-1e-9, -1e-13, 0.0, 1e-13, 1e-9}) {
      pairs.emplace_back(a, a * std::exp(0.001 + edge));
      pairs.emplace_back(a, a * std::exp(-0.001 + edge));
    }
  }
  for (auto [a, b] : pairs) {
    for (bool complement : {false, true}) {
      const double p = complement ? 1.0 - a : a, q = complement ? 1.0 - b : b;
      const bool expected = !values_equal(LogProb::from_probability(Vector{p}), LogProb::from_probability(Vector{q}));
      EXPECT_EQ(change_of<LogProb>({a}, {b}, complement), expected) << a << " " << b << " " << complement;
      EXPECT_EQ(change_of<MaxProduct>({a}, {b}, complement), expected) << a << " " << b << " " << complement;
    }
  }
}

// pair_probabilities_change must equal the leaf test ORed with the complement test for every
// semiring. The points include values outside [0, 1], NaN and infinity. Lane 1 is fixed at 0.3 so
// that only lane 0 varies.
TEST(ProbabilitiesChangeTest, APairChangesWhereTheLeafOrItsTwinWould) {
  // Pairs over the unit interval, about 1/2, at the edge of the tolerance on either side, and
  // outside it, against the two tests one after the other.
  std::vector<double> points = {0.0, 1.0, 0.5, 1e-300, 1.0 - 1e-12, -0.25, 1.5, kNaN, kInf};
  for (int i = 1; i < 200; ++i) points.push_back(i / 200.0);
  for (double near_half : {0.4995, 0.4999, 0.49999, 0.5001, 0.5005}) points.push_back(near_half);
  std::vector<std::pair<double, double>> pairs;
  for (double a : points) {
    for (double step : {0.0, 1e-4, 5e-4, 9.99e-4, 1.001e-3, 0.01}) {
      pairs.emplace_back(a, a * (1.0 + step));
      pairs.emplace_back(a, 1.0 - (1.0 - a) * (1.0 + step));
    }
    for (double edge : {-1e-9, 0.0, 1e-9}) {
      pairs.emplace_back(a, a * std::exp(0.001 + edge));
      pairs.emplace_back(a, 1.0 - (1.0 - a) * std::exp(-0.001 + edge));
    }
  }
  for_each_semiring<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient>([&]<class S>(S) {
    for (auto [a, b] : pairs) {
      const Vector held{a, 0.3}, next{b, 0.3};
      const bool either = probabilities_change<S>(held.view(), next.view(), false) ||
                          probabilities_change<S>(held.view(), next.view(), true);
      EXPECT_EQ(pair_probabilities_change<S>(held.view(), next.view()), either) << S::name << " " << a << " " << b;
    }
    const Vector one{0.5}, two{0.5, 0.5};
    // A different lane count is always a pair change.
    EXPECT_TRUE(pair_probabilities_change<S>(one.view(), two.view())) << S::name;
  });
}

// observation_changes predicts apply_leaf_value's decision without storing a value, stamping the
// filter or marking dependents. A leaf index that does not exist gives false instead of an error.
TEST(ProbabilitiesChangeTest, ObservationChangesTellsWhatApplyWouldDoAndChangesNothing) {
  LeafFields<LogProb> log({Vector{0.5}});
  Observation<LogProb> near = Observation<LogProb>::from_probabilities(Vector{0.5005});
  Observation<LogProb> far = Observation<LogProb>::from_probabilities(Vector{0.501});
  EXPECT_FALSE(observation_changes<LogProb>(log.leafs, 1, 0, near));
  EXPECT_TRUE(observation_changes<LogProb>(log.leafs, 1, 0, far));
  Observation<LogProb> past = Observation<LogProb>::from_probabilities(Vector{0.9});
  EXPECT_FALSE(observation_changes<LogProb>(log.leafs, 1, 1, past));  // no leaf 1: refused, no change
  EXPECT_TRUE(LanesEqual(log.leafs[0].value, {std::log(0.5)}));
  EXPECT_EQ(log.leafs[0].filter.last_timestamp(), std::nullopt);
  EXPECT_FALSE(log.invalid_nodes.marked());
}

// With Counting::kUncounted both leaves store their values and the dependents are marked, but
// neither filter gets a timestamp, so the write leaves the frequency untouched.
TEST(ProbabilitiesChangeTest, AnUncountedChangeStoresAndMarksButFeedsNoFilter) {
  LeafFields<Fuzzy> fuzzy({Vector{0.5}, Vector{0.5}});
  Observation<Fuzzy> value = Observation<Fuzzy>::from_probabilities(Vector{0.7});
  Observation<Fuzzy> complement = Observation<Fuzzy>::from_probabilities(Vector{0.3});
  ASSERT_TRUE(apply_leaf_pair<Fuzzy>(fuzzy.leafs, fuzzy.invalid_nodes, 1, 0, 1, value, complement, 4.0,
                                     ChangeTest::kTolerance, Counting::kUncounted)
                  .ok());
  EXPECT_TRUE(LanesEqual(fuzzy.leafs[0].value, {0.7}));
  EXPECT_TRUE(LanesEqual(fuzzy.leafs[1].value, {0.3}));
  EXPECT_TRUE(fuzzy.invalid_nodes.marked());
  for (const Leaf<Fuzzy>& leaf : fuzzy.leafs) EXPECT_EQ(leaf.filter.last_timestamp(), std::nullopt);
}

}  // namespace
}  // namespace quorl
