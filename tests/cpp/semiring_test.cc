/*
 * Tests the semiring types one value at a time: their zero and one, conversions to and from
 * probabilities, complements, and how Sum accumulators and product fold lanes, NaN and infinities
 * included. sum_rows drives a Sum one row at a time, and merged_sum drives it in parts that are
 * merged in order. product_of folds inputs into S::one with product<S>, which reports a lane
 * mismatch as a Status error. visit_semiring turns a runtime tag into its static type, so one
 * lambda body runs for each semiring.
 */
#include "circuit/semiring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "test_values.h"

namespace quorl {
namespace {

using testing::kInf;
using testing::kNaN;
using testing::LanesEqual;

// Folds rows with S's sum, as a node does.
template <class S>
Vector sum_rows(std::size_t lanes, const std::vector<Vector>& rows) {
  typename S::Sum sum(lanes);
  for (const Vector& row : rows) {
    // The identity map yields a new Vector, and add is given a pointer to its lanes.
    Vector contiguous = row.map([](double x) { return x; });
    sum.add(contiguous.view().data);
  }
  // finish takes the Sum as an rvalue, so the accumulator is consumed to produce the result.
  return std::move(sum).finish();
}

// Folds inputs with S's product, starting from S's one.
template <class S>
Result<Vector> product_of(std::size_t lanes, const std::vector<Vector>& inputs) {
  // The fold starts at one. QUORL_TRY returns the first failing product's error and reads no later
  // input.
  Vector acc = S::one(lanes);
  for (const Vector& input : inputs) QUORL_TRY(product<S>(acc, input));
  return acc;
}

TEST(SemiringTest, IdentitiesOfEverySemiring) {
  struct Row {
    SemiringTag tag;
    std::vector<double> zero;
    std::vector<double> one;
  };
  const Row rows[] = {
      {SemiringTag::kLogProb, {-kInf, -kInf, -kInf}, {0.0, 0.0, 0.0}},
      {SemiringTag::kMaxProduct, {-kInf, -kInf, -kInf}, {0.0, 0.0, 0.0}},
      {SemiringTag::kFuzzy, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
      {SemiringTag::kBoolean, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
      {SemiringTag::kProbGradient, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}},
  };
  for (const Row& row : rows) {
    visit_semiring(row.tag, [&]<class S>(S) {
      SCOPED_TRACE(S::name);
      EXPECT_EQ(S::tag, row.tag);
      EXPECT_TRUE(LanesEqual(S::zero(3), row.zero));
      EXPECT_TRUE(LanesEqual(S::one(3), row.one));
      // The lanes are filled with 7.0 first, so the test proves set_one overwrites all three in
      // place. For ProbGradient that gives {1, 0, 0}, a value of 1 with zero gradient lanes.
      std::vector<double> set(3, 7.0);
      S::set_one(set.data(), 3);
      EXPECT_TRUE(LanesEqual(Vector(set), row.one));
    });
  }
}

TEST(SemiringTest, ConversionsAndComplements) {
  struct Row {
    const char* name;
    Vector actual;
    std::vector<double> expected;
  };
  // The Boolean conversion sends the tiny positive 1e-300 to 1, and -0.5 and NaN to 0. The
  // complement flips each of these, so NaN becomes 1.
  const Vector boolean_input{0.0, 1e-300, -0.5, kNaN, 1.0};
  // The complement rows take probabilities. LogProb turns 0.3 into ln 0.7 ≈ -0.3567, and
  // MaxProduct turns 0.2 into ln 0.8 ≈ -0.2231 but gives NaN outside [0, 1]. ProbGradient takes 1
  // - x in every lane, gradient lanes included, so 0.7 gives 0.30000000000000004 in both.
  const Row rows[] = {
      {"LogProb from", LogProb::from_probability(Vector{0.0, 1.0, 0.5}), {-kInf, 0.0, -0.6931471805599453}},
      {"LogProb to", LogProb::to_probability(Vector{-kInf, 0.0, -0.6931471805599453}), {0.0, 1.0, 0.5}},
      {"LogProb twin", LogProb::complement(Vector{1.0, 0.0, 0.3}), {-kInf, 0.0, -0.35667494393873245}},
      {"MaxProduct from", MaxProduct::from_probability(Vector{0.0, -1.0, kNaN}), {-kInf, kNaN, kNaN}},
      {"MaxProduct twin", MaxProduct::complement(Vector{1.5, -0.5, 0.2}), {kNaN, kNaN, -0.2231435513142097}},
      {"Boolean from", Boolean::from_probability(boolean_input), {0.0, 1.0, 0.0, 0.0, 1.0}},
      {"Boolean twin", Boolean::complement(boolean_input), {1.0, 0.0, 1.0, 1.0, 0.0}},
      {"Boolean to", Boolean::to_probability(Vector{1.0, 0.0}), {1.0, 0.0}},
      {"Fuzzy from", Fuzzy::from_probability(Vector{0.25, kNaN, 2.0}), {0.25, kNaN, 2.0}},
      {"Fuzzy twin", Fuzzy::complement(Vector{0.25, 1.0}), {0.75, 0.0}},
      {"ProbGradient to", ProbGradient::to_probability(Vector{0.2, 0.4, 0.5}), {0.2, 0.4, 0.5}},
      {"ProbGradient twin", ProbGradient::complement(Vector{0.7, 0.7}), {0.30000000000000004, 0.30000000000000004}},
      {"map_complement", map_complement(Vector{0.25, 1.0}), {0.75, 0.0}},
      {"map_exp", map_exp(Vector{-kInf, 0.0}), {0.0, 1.0}},
      {"map_ln", map_ln(Vector{0.0, 1.0, -1.0}), {-kInf, 0.0, kNaN}},
      {"map_log_complement",
       map_log_complement(Vector{1.0, 0.0, 0.3, 1.5, -0.5}),
       {-kInf, 0.0, -0.35667494393873245, kNaN, kNaN}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(LanesEqual(row.actual, row.expected));
  }
}

TEST(SemiringTest, ProbGradientLeafLayout) {
  // The result has `size` lanes. Lane 0 is the input's first lane, any other input lanes are
  // ignored, and lane index + 1 is set to 1 only if it exists: index 3 of size 4 sets nothing.
  EXPECT_TRUE(LanesEqual(ProbGradient::leaf_value(Vector{0.3, 0.9}, 1, 4), {0.3, 0.0, 1.0, 0.0}));
  EXPECT_TRUE(LanesEqual(ProbGradient::leaf_value(Vector{0.3}, 3, 4), {0.3, 0.0, 0.0, 0.0}));
  EXPECT_TRUE(LanesEqual(ProbGradient::leaf_value(Vector{0.7}, 0, 1), {0.7}));
  EXPECT_TRUE(LanesEqual(ProbGradient::leaf_value(Vector{0.7, 0.7}, 0, 2), {0.7, 1.0}));
}

TEST(SemiringTest, SumsFollowTheirNaNAndInfinityRules) {
  struct Row {
    const char* name;
    Vector actual;
    std::vector<double> expected;
  };
  const double ln_quarter = std::log(0.25);
  // LogProb sums by log-sum-exp: two ln 0.25 give ln 0.5 ≈ -0.6931. A NaN before any maximum is
  // dropped, while a NaN after one, or any +inf, makes NaN. MaxProduct and Fuzzy skip NaN, so rows
  // that are only NaN give their zero.
  const Row rows[] = {
      {"LogProb two quarters", sum_rows<LogProb>(1, {Vector{ln_quarter}, Vector{ln_quarter}}), {-0.6931471805599453}},
      {"LogProb all -inf", sum_rows<LogProb>(2, {Vector{-kInf, -kInf}, Vector{-kInf, -kInf}}), {-kInf, -kInf}},
      {"LogProb no rows", sum_rows<LogProb>(1, {}), {-kInf}},
      {"LogProb NaN before any maximum", sum_rows<LogProb>(1, {Vector{kNaN}, Vector{ln_quarter}}), {ln_quarter}},
      {"LogProb NaN after a maximum", sum_rows<LogProb>(1, {Vector{ln_quarter}, Vector{kNaN}}), {kNaN}},
      {"LogProb +inf", sum_rows<LogProb>(1, {Vector{-1.0}, Vector{kInf}}), {kNaN}},
      {"MaxProduct NaN row", sum_rows<MaxProduct>(1, {Vector{-1.0}, Vector{kNaN}}), {-1.0}},
      {"MaxProduct only NaN", sum_rows<MaxProduct>(1, {Vector{kNaN}}), {-kInf}},
      {"MaxProduct per lane", sum_rows<MaxProduct>(2, {Vector{-1.0, -3.0}, Vector{-2.0, -0.5}}), {-1.0, -0.5}},
      {"Fuzzy only NaN", sum_rows<Fuzzy>(1, {Vector{kNaN}}), {0.0}},
      {"Fuzzy max", sum_rows<Fuzzy>(2, {Vector{0.2, 0.9}, Vector{0.4, 0.1}}), {0.4, 0.9}},
      {"Boolean or", sum_rows<Boolean>(3, {Vector{0.0, 1.0, 0.0}, Vector{0.0, 0.0, 1.0}}), {0.0, 1.0, 1.0}},
      {"ProbGradient adds every lane",
       sum_rows<ProbGradient>(3, {Vector{0.2, 0.4, 0.5}, Vector{0.1, 0.0, -0.5}}),
       {0.30000000000000004, 0.4, 0.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(LanesEqual(row.actual, row.expected));
  }
  // A later, greater row rescales the running sum: ln(0.1 + 0.6 + 0.2).
  Vector rescaled = sum_rows<LogProb>(1, {Vector{std::log(0.1)}, Vector{std::log(0.6)}, Vector{std::log(0.2)}});
  // The running maximum changes from ln 0.1 to ln 0.6, and the sum still comes out at ln 0.9.
  EXPECT_NEAR(rescaled[0], std::log(0.9), 1e-15);
}

// Folds rows in parts, each into a sum of its own, and merges the sums in order, as a node of
// several chunks does; `cuts` are the rows at which a new part begins.
template <class S>
Vector merged_sum(std::size_t lanes, const std::vector<Vector>& rows, const std::vector<std::size_t>& cuts) {
  typename S::Sum total(lanes);
  // Cuts equal to begin produce empty parts, and those are merged like any other. The first part
  // is moved into total, and each later part is merged into it.
  std::size_t begin = 0;
  for (std::size_t c = 0; c <= cuts.size(); ++c) {
    const std::size_t end = c < cuts.size() ? cuts[c] : rows.size();
    typename S::Sum part(lanes);
    for (std::size_t r = begin; r < end; ++r) part.add(rows[r].map([](double x) { return x; }).view().data);
    if (c == 0) {
      total = std::move(part);
    } else {
      total.merge(part);
    }
    begin = end;
  }
  return std::move(total).finish();
}

TEST(SemiringTest, SumsMergedInOrderKeepTheRulesOfOnePass) {
  // Every cut into two parts and into three gives the one-pass result: NaN and infinities
  // exactly, finite sums within rounding.
  struct Case {
    const char* name;
    SemiringTag tag;
    std::vector<Vector> rows;
    std::vector<double> expected;
  };
  const double q = std::log(0.25);
  // clang-format off
  const Case cases[] = {
      {"LogProb NaN after a maximum", SemiringTag::kLogProb, {Vector{q}, Vector{q}, Vector{kNaN}, Vector{q}}, {kNaN}},
      {"LogProb NaN and -inf before any maximum", SemiringTag::kLogProb,
       {Vector{kNaN}, Vector{-kInf}, Vector{kNaN}, Vector{q}, Vector{-kInf}, Vector{q}}, {std::log(0.5)}},
      {"LogProb +inf", SemiringTag::kLogProb, {Vector{q}, Vector{kInf}, Vector{q}}, {kNaN}},
      {"LogProb +inf first", SemiringTag::kLogProb, {Vector{kInf}, Vector{-kInf}, Vector{q}}, {kNaN}},
      {"LogProb only -inf and NaN", SemiringTag::kLogProb, {Vector{-kInf}, Vector{kNaN}, Vector{-kInf}}, {-kInf}},
      {"LogProb rescaled", SemiringTag::kLogProb,
       {Vector{std::log(0.1)}, Vector{std::log(0.6)}, Vector{std::log(0.2)}, Vector{std::log(0.05)}}, {std::log(0.95)}},
      {"LogProb lanes apart", SemiringTag::kLogProb, {Vector{q, kNaN}, Vector{kNaN, q}, Vector{q, q}},
       {kNaN, std::log(0.5)}},
      {"MaxProduct NaN rows", SemiringTag::kMaxProduct, {Vector{kNaN}, Vector{-1.0}, Vector{kNaN}, Vector{-0.5}}, {-0.5}},
      {"MaxProduct only NaN", SemiringTag::kMaxProduct, {Vector{kNaN}, Vector{kNaN}, Vector{kNaN}}, {-kInf}},
      {"Fuzzy NaN rows", SemiringTag::kFuzzy, {Vector{0.3, kNaN}, Vector{kNaN, 0.2}, Vector{0.1, 0.4}}, {0.3, 0.4}},
      {"Boolean or", SemiringTag::kBoolean, {Vector{0.0, 1.0}, Vector{0.0, 0.0}, Vector{1.0, 0.0}}, {1.0, 1.0}},
      {"ProbGradient adds", SemiringTag::kProbGradient,
       {Vector{0.2, 0.4}, Vector{0.1, 0.0}, Vector{0.3, -0.5}, Vector{0.25, 0.125}}, {0.85, 0.025}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    visit_semiring(c.tag, [&]<class S>(S) {
      const std::size_t lanes = c.expected.size();
      const std::size_t n = c.rows.size();
      // Every pair first ≤ second in 0..n is tried: for 4 rows that is 5 + 4 + 3 + 2 + 1 = 15
      // splits, with empty parts at either end or in the middle.
      for (std::size_t first = 0; first <= n; ++first) {
        for (std::size_t second = first; second <= n; ++second) {
          SCOPED_TRACE("cuts " + std::to_string(first) + ", " + std::to_string(second));
          EXPECT_TRUE(testing::LanesNear(merged_sum<S>(lanes, c.rows, {first, second}), c.expected, 1e-15));
        }
      }
    });
  }
}

TEST(SemiringTest, ProductsFollowTheirRules) {
  struct Row {
    const char* name;
    Result<Vector> actual;
    std::vector<double> expected;
  };
  // The MaxProduct row broadcasts {-1} to {-1, -1}, then adds {-1, -2} to give {-2, -3}. The
  // ProbGradient product rule on (0.5, 1, 0)·(0.4, 0, 1) gives value 0.2, gradients 1·0.4 + 0.5·0
  // = 0.4 and 0·0.4 + 0.5·1 = 0.5.
  const Row rows[] = {
      {"LogProb adds", product_of<LogProb>(2, {Vector{-1.0, -2.0}, Vector{-0.5, 0.0}}), {-1.5, -2.0}},
      {"LogProb broadcasts one lane", product_of<LogProb>(3, {Vector{-1.0}}), {-1.0, -1.0, -1.0}},
      {"MaxProduct broadcasts one lane", product_of<MaxProduct>(2, {Vector{-1.0}, Vector{-1.0, -2.0}}), {-2.0, -3.0}},
      {"LogProb -inf with +inf", product_of<LogProb>(1, {Vector{-kInf}, Vector{kInf}}), {kNaN}},
      {"Fuzzy minimum skips NaN", product_of<Fuzzy>(1, {Vector{0.3}, Vector{kNaN}}), {0.3}},
      {"Fuzzy NaN first is replaced", product_of<Fuzzy>(1, {Vector{kNaN}, Vector{0.3}}), {0.3}},
      {"Fuzzy minimum", product_of<Fuzzy>(2, {Vector{0.3, 0.8}, Vector{0.5, 0.6}}), {0.3, 0.6}},
      {"Boolean multiplies", product_of<Boolean>(2, {Vector{1.0, 1.0}, Vector{0.0, 1.0}}), {0.0, 1.0}},
      {"ProbGradient product rule",
       product_of<ProbGradient>(3, {Vector{0.5, 1.0, 0.0}, Vector{0.4, 0.0, 1.0}}),
       {0.2, 0.4, 0.5}},
      {"ProbGradient ignores extra lanes", product_of<ProbGradient>(3, {Vector{0.5, 1.0, 0.0, 9.0}}), {0.5, 1.0, 0.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.actual.ok()) << row.actual.error().message;
    EXPECT_TRUE(LanesEqual(*row.actual, row.expected));
  }
}

TEST(SemiringTest, ProductsRefuseLaneCountsTheirRulesCannotCombine) {
  struct Row {
    const char* name;
    Result<Vector> actual;
    ErrorKind kind;
    std::string message;
  };
  // Most semirings report a mismatched lane count as kShapeMismatch. ProbGradient instead reads
  // lane 2 of a two-lane input, or lane 0 of an empty one, and reports an index out of range.
  const Row rows[] = {
      {"Fuzzy two into three", product_of<Fuzzy>(3, {Vector{0.5, 0.5}}), ErrorKind::kShapeMismatch, ""},
      {"Boolean two into one", product_of<Boolean>(1, {Vector{1.0, 1.0}}), ErrorKind::kShapeMismatch, ""},
      {"LogProb two into three", product_of<LogProb>(3, {Vector{0.0, 0.0}}), ErrorKind::kShapeMismatch, ""},
      {"ProbGradient two into three", product_of<ProbGradient>(3, {Vector{0.5, 1.0}}), ErrorKind::kIndexOutOfRange,
       "index out of bounds: the len is 2 but the index is 2"},
      {"ProbGradient empty", product_of<ProbGradient>(1, {Vector{}}), ErrorKind::kIndexOutOfRange,
       "index out of bounds: the len is 0 but the index is 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.actual.ok());
    EXPECT_EQ(row.actual.error().kind, row.kind);
    if (!row.message.empty()) {
      EXPECT_EQ(row.actual.error().message, row.message);
    }
  }
  // A refused product leaves the accumulator exactly as it was.
  Vector acc = Fuzzy::one(3);
  Status refused = product<Fuzzy>(acc, Vector{0.5, 0.5});
  EXPECT_EQ(refused.error().message, "shape mismatch: expected 3 lanes but the value has 2");
  EXPECT_TRUE(LanesEqual(acc, {1.0, 1.0, 1.0}));
}

// A one-lane input holds the same in every scenario of a batch: every semiring whose lanes are
// scenarios combines it with each lane, as if it were repeated; ProbGradient's lanes are one value
// with its gradient, so one lane cannot stand for them.
TEST(SemiringTest, AOneLaneInputCombinesWithEveryLaneInEverySemiringOfScenarios) {
  // Probabilities [0.0, 0.4, 0.9] times the one lane 0.5, by each semiring's rule.
  struct Row {
    SemiringTag tag;
    std::vector<double> expected;  // in the semiring's form
  };
  const Row rows[] = {
      {SemiringTag::kLogProb, {-kInf, std::log(0.4) + std::log(0.5), std::log(0.9) + std::log(0.5)}},
      {SemiringTag::kMaxProduct, {-kInf, std::log(0.4) + std::log(0.5), std::log(0.9) + std::log(0.5)}},
      {SemiringTag::kFuzzy, {0.0, 0.4, 0.5}},  // the minimum
      {SemiringTag::kBoolean, {0.0, 1.0, 1.0}},
      {SemiringTag::kProbGradient, {}},  // refused
  };
  for (const Row& row : rows) {
    visit_semiring(row.tag, [&]<class S>(S) {
      SCOPED_TRACE(S::name);
      // ProbGradient refuses a one-lane input into three lanes, because its lanes are one value
      // with its gradients, not a batch.
      if constexpr (S::tag == SemiringTag::kProbGradient) {
        const Result<Vector> refused = product_of<S>(3, {Vector{0.5}});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, ErrorKind::kIndexOutOfRange);
      } else {
        const Vector lanes = S::from_probability(Vector{0.0, 0.4, 0.9});
        const Vector one_lane = S::from_probability(Vector{0.5});
        // The one-lane input on either side, and an explicit three-lane copy of it, must give
        // identical lanes. Fuzzy gives min(0.9, 0.5) = 0.5, and LogProb gives ln 0 + ln 0.5 =
        // -inf.
        for (const Result<Vector>& combined : {product_of<S>(3, {lanes, one_lane}), product_of<S>(3, {one_lane, lanes}),
                                               product_of<S>(3, {lanes, Vector::filled(3, one_lane[0])})}) {
          ASSERT_TRUE(combined.ok()) << combined.error().message;
          EXPECT_TRUE(LanesEqual(*combined, row.expected));
        }
        // Two lanes stand for no batch of three.
        const Result<Vector> refused = product_of<S>(3, {S::from_probability(Vector{0.5, 0.5})});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "shape mismatch: expected 3 lanes but the value has 2");
      }
    });
  }
}

TEST(SemiringTest, OperationsNeverWriteTheirInputs) {
  Vector input{0.5, 0.25};
  // The copy shares storage with input, as the check below confirms. It must still do so after a
  // product, a conversion and a complement, which shows that none of them writes through to their
  // input.
  Vector shared = input;
  Vector acc = ProbGradient::one(2);
  ASSERT_TRUE(product<ProbGradient>(acc, input).ok());
  LogProb::from_probability(input);
  map_log_complement(input);
  EXPECT_TRUE(input.shares_storage_with(shared));
  EXPECT_TRUE(LanesEqual(input, {0.5, 0.25}));
}

}  // namespace
}  // namespace quorl
