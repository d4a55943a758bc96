// The checks of argument values: what each takes (and how a probability's rounding excess is
// taken as its bound), and the ValueError text of what each refuses.
#include "python_api/value_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_values.h"

namespace quorl::python {
namespace {

using quorl::testing::kInf;
using quorl::testing::kNaN;

// The argument types whose values are checked as they are converted, and none other: a plain
// number, text or list is taken as it converts.
template <class T>
constexpr bool kChecked = requires(const T& value) {
  // A type counts as checked exactly when some takes overload accepts a const reference to it, so
  // the static_asserts below fail the build if a takes overload appears for a plain type or
  // disappears from a wrapper.
  takes(value);
};
static_assert(kChecked<FiniteNumber> && kChecked<std::optional<FiniteNumber>> && kChecked<PositiveNumber>);
static_assert(kChecked<Frequency> && kChecked<Token>);
// Plain doubles, bools, strings, Vectors and unsigned integers must have no takes overload, so
// their values go through unchecked.
static_assert(!kChecked<double> && !kChecked<std::optional<double>> && !kChecked<bool> && !kChecked<std::string>);
static_assert(!kChecked<Vector> && !kChecked<std::uint64_t> && !kChecked<std::uint32_t>);

// The message of a refusal, or "taken"; a refusal must be a ValueError.
std::string outcome(const Status& status) {
  // An OK status becomes the word taken, so each table row compares one string whether it expects
  // acceptance or a refusal message.
  if (status.ok()) return "taken";
  // EXPECT rather than ASSERT: a refusal of the wrong kind is reported, yet its message is still
  // returned and compared.
  EXPECT_EQ(status.error().kind, ErrorKind::kValue);
  return status.error().message;
}

// check_probability_range rewrites the lanes in place: a lane outside [0, 1] by at most about 1e-9
// is clamped to the nearer bound (1 + 1e-9 becomes 1.0, -1e-9 becomes 0.0), while an excess of
// 1.1e-9, NaN or an infinity refuses the whole vector, naming the first bad lane.
TEST(ValueChecksTest, ProbabilitiesLieInTheUnitIntervalUpToARoundingExcess) {
  struct Row {
    std::vector<double> lanes;
    std::string expected;
    std::vector<double> taken;  // the lanes afterwards, when taken
  };
  const std::vector<Row> rows = {
      {{0.0, 1.0}, "taken", {0.0, 1.0}},
      {{0.34 + 0.55 + 0.11, 1.0 + 1e-9}, "taken", {1.0, 1.0}},  // the excess of a sum's rounding
      {{-1e-9, -0.0}, "taken", {0.0, -0.0}},
      {{0.5, 1.0 + 1.1e-9}, "argument 'value': lane 1 is 1.0000000011, not a probability in [0, 1]", {}},
      {{-1.1e-9}, "argument 'value': lane 0 is -1.1e-09, not a probability in [0, 1]", {}},
      {{kNaN}, "argument 'value': lane 0 is nan, not a probability in [0, 1]", {}},
      {{0.5, 0.5, kInf}, "argument 'value': lane 2 is inf, not a probability in [0, 1]", {}},
      {{-kInf}, "argument 'value': lane 0 is -inf, not a probability in [0, 1]", {}},
      {{1.7}, "argument 'value': lane 0 is 1.7, not a probability in [0, 1]", {}},
  };
  for (const Row& row : rows) {
    // A copy, because the check may rewrite the lanes it is given and row.lanes is const.
    std::vector<double> lanes = row.lanes;
    EXPECT_EQ(outcome(check_probability_range("value", lanes)), row.expected);
    if (row.expected == "taken") {
      EXPECT_EQ(lanes, row.taken);
      // -0.0 compares equal to 0.0, so the sign bit of the last lane is checked too: -0.0 is
      // already in range and must come back as -0.0, not be rewritten to +0.0.
      EXPECT_EQ(std::signbit(lanes.back()), std::signbit(row.taken.back()));
    }
  }
}

// A lane count passes when it equals value_size or is 1, which stands for every lane. When
// value_size is itself 1, the message leaves out the words or 1 for every lane. Zero lanes are
// refused like any other wrong count.
TEST(ValueChecksTest, LaneCountsAreValueSizeOrOne) {
  struct Row {
    std::size_t lanes, value_size;
    std::string expected;
  };
  const Row rows[] = {
      {1, 1, "taken"},
      {3, 3, "taken"},
      {1, 3, "taken"},
      {0, 1, "argument 'v': 0 lanes, but value_size is 1: give 1 lane"},
      {2, 1, "argument 'v': 2 lanes, but value_size is 1: give 1 lane"},
      {2, 3, "argument 'v': 2 lanes, but value_size is 3: give 3 lanes, or 1 for every lane"},
      {0, 3, "argument 'v': 0 lanes, but value_size is 3: give 3 lanes, or 1 for every lane"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(check_lane_count("v", row.lanes, row.value_size)), row.expected);
  std::vector<double> improbable = {2.0, 0.5};
  // This vector is both the wrong size and out of range (2.0), and the count error is the one
  // reported, so check_probabilities checks the count before any value.
  EXPECT_EQ(outcome(check_probabilities("v", improbable, LaneShape{3})),
            "argument 'v': 2 lanes, but value_size is 3: give 3 lanes, or 1 for every lane");  // count first
}

// Each lane's sum over the categories must lie within about a millionth of 1: an excess of 9e-7
// passes, 2e-6 does not.
TEST(ValueChecksTest, CategoricalRowsAreColumnsOfProbabilitiesThatSumToOneInEveryLane) {
  struct Row {
    std::vector<double> entries;
    std::string expected;
  };
  // Two categories of two lanes: category 0 in entries 0 and 1, category 1 in entries 2 and 3.
  const std::vector<Row> rows = {
      {{0.25, 1.0, 0.75, 0.0}, "taken"},
      {{0.25, 0.5, 0.75, 0.5 + 9e-7}, "taken"},  // within a millionth
      {{0.25, 0.5, 0.75, 0.5 + 2e-6}, "argument 'p': lane 1 sums to 1.0000019999999998 over the 2 categories, not 1"},
      {{0.25, 0.5, 0.75, 0.53125}, "argument 'p': lane 1 sums to 1.03125 over the 2 categories, not 1"},
      {{0.9, 0.5, 0.9, 0.5}, "argument 'p': lane 0 sums to 1.8 over the 2 categories, not 1"},
      {{0.25, 0.5, 0.75}, "argument 'p': 3 entries, but 2 categories of value_size 2 take 4"},
      {{0.25, 0.5, 0.75, 0.5, 0.0}, "argument 'p': 5 entries, but 2 categories of value_size 2 take 4"},
      {{0.25, -0.5, 0.75, 1.5}, "argument 'p': entry 1 (category 0, lane 1) is -0.5, not a probability in [0, 1]"},
      {{0.25, 0.5, kNaN, 0.5}, "argument 'p': entry 2 (category 1, lane 0) is nan, not a probability in [0, 1]"},
  };
  for (const Row& row : rows) {
    std::vector<double> entries = row.entries;
    // LaneShape{2, 2} is value_size 2 with 2 categories, so 4 entries laid out category by
    // category: entry k is category k / 2, lane k % 2, as the refusal messages name them.
    EXPECT_EQ(outcome(check_probabilities("p", entries, LaneShape{2, 2})), row.expected);
  }
  // LaneShape{1, 3} is one lane of three categories. 0.1 + 0.2 is not exactly 0.3, yet the sum of
  // about 1 + 1e-10 passes within the millionth.
  std::vector<double> rounded = {0.1 + 0.2, 0.7 + 1e-10, 0.0};  // entries are taken as probabilities are
  EXPECT_EQ(outcome(check_probabilities("p", rounded, LaneShape{1, 3})), "taken");
}

// check_numbers takes infinities and 1e308, since each still compares with a threshold, and
// refuses only NaN. The third call shows that a wrong lane count is reported before the NaN.
TEST(ValueChecksTest, NumbersCompareUnlessNaN) {
  const std::vector<double> infinite = {kInf, -kInf, 1e308};
  EXPECT_EQ(outcome(check_numbers("v", infinite, 3)), "taken");
  const std::vector<double> nan = {1.0, kNaN, 1.0};
  EXPECT_EQ(outcome(check_numbers("v", nan, 3)),
            "argument 'v': lane 1 is nan, which is neither above nor below a threshold");
  EXPECT_EQ(outcome(check_numbers("v", nan, 1)), "argument 'v': 3 lanes, but value_size is 1: give 1 lane");
}

// check_distribution checks each parameter vector's lane count against value_size, where one lane
// covers every lane. It requires finite means, finite stds, log_stds and rates above 0 (-0.0 and 0
// are refused, 1e-300 passes), and for a uniform a finite low strictly below its high in each
// lane.
TEST(ValueChecksTest, DensityParametersDescribeADistributionInEveryLane) {
  using D = Distribution;
  struct Row {
    D distribution;
    std::size_t value_size;
    std::string expected;
  };
  const std::string above_zero = " is not a finite number above 0";
  // A normal's means and stds must also agree with each other in count: 2 means with 1 std are
  // refused at value_size 2, though either vector alone would pass.
  const std::vector<Row> rows = {
      {D{D::Normal{Vector{45.0, -1e300}, Vector{5.0, 1e-300}}}, 2, "taken"},
      {D{D::Normal{Vector{45.0}, Vector{5.0}}}, 3, "taken"},  // one lane for every lane
      {D{D::Normal{Vector{45.0}, Vector{-1.0}}}, 1, "argument 'params': normal stds, lane 0: -1" + above_zero},
      {D{D::Normal{Vector{45.0, 1.0}, Vector{5.0, 0.0}}}, 2, "argument 'params': normal stds, lane 1: 0" + above_zero},
      {D{D::Normal{Vector{kNaN}, Vector{5.0}}}, 1,
       "argument 'params': normal means, lane 0: nan is not a finite number"},
      {D{D::Normal{Vector{45.0, 45.0}, Vector{5.0}}}, 2,
       "argument 'params': normal means have 2 lanes but stds have 1 lane: give both the same count"},
      {D{D::Normal{Vector{45.0, 45.0}, Vector{5.0, 5.0}}}, 3,
       "argument 'params': normal means: 2 lanes, but value_size is 3: give 3 lanes, or 1 for every lane"},
      {D{D::LogNormal{Vector{0.0}, Vector{kInf}}}, 1,
       "argument 'params': lognormal log_stds, lane 0: inf" + above_zero},
      {D{D::LogNormal{Vector{-kInf}, Vector{1.0}}}, 1,
       "argument 'params': lognormal log_means, lane 0: -inf is not a finite number"},
      {D{D::Exponential{Vector{0.5, 2.0}}}, 2, "taken"},
      {D{D::Exponential{Vector{0.5, -0.0}}}, 2, "argument 'params': exponential rates, lane 1: -0" + above_zero},
      {D{D::Exponential{Vector{}}}, 1,
       "argument 'params': exponential rates: 0 lanes, but value_size is 1: give 1 lane"},
      {D{D::Uniform{Vector{0.0, -5.0}, Vector{1e-300, 5.0}}}, 2, "taken"},
      {D{D::Uniform{Vector{1.0}, Vector{1.0}}}, 1, "argument 'params': uniform, lane 0: low 1 is not below high 1"},
      {D{D::Uniform{Vector{0.0, 2.0}, Vector{1.0, 1.0}}}, 2,
       "argument 'params': uniform, lane 1: low 2 is not below high 1"},
      {D{D::Uniform{Vector{0.0}, Vector{kNaN}}}, 1,
       "argument 'params': uniform highs, lane 0: nan is not a finite number"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(check_distribution("params", row.distribution, row.value_size)), row.expected);
  }
}

// takes gives only the verdict, while check_argument turns a refusal into a ValueError naming the
// argument. PositiveNumber takes even the smallest subnormal, 4.9e-324, but refuses -0.0 and inf.
TEST(ValueChecksTest, CheckedArgumentTypes) {
  EXPECT_TRUE(takes(FiniteNumber{1.0}) && takes(std::optional<FiniteNumber>{}) && takes(Token{"a"}));
  EXPECT_FALSE(takes(FiniteNumber{kNaN}) || takes(PositiveNumber{0.0}) || takes(Frequency{1e-20}));
  const std::string finite = " is not a finite number", above_zero = " is not a finite number above 0";
  EXPECT_EQ(outcome(check_argument("t", FiniteNumber{-1e308})), "taken");
  EXPECT_EQ(outcome(check_argument("t", FiniteNumber{kNaN})), "argument 't': nan" + finite);
  EXPECT_EQ(outcome(check_argument("t", FiniteNumber{-kInf})), "argument 't': -inf" + finite);
  EXPECT_EQ(outcome(check_argument("t", std::optional<FiniteNumber>{})), "taken");
  EXPECT_EQ(outcome(check_argument("t", std::optional<FiniteNumber>{FiniteNumber{kInf}})),
            "argument 't': inf" + finite);
  EXPECT_EQ(outcome(check_argument("b", PositiveNumber{4.9e-324})), "taken");
  EXPECT_EQ(outcome(check_argument("b", PositiveNumber{-0.0})), "argument 'b': -0" + above_zero);
  EXPECT_EQ(outcome(check_argument("b", PositiveNumber{kInf})), "argument 'b': inf" + above_zero);
  // A frequency needs a period below 2^64 seconds: 1 / 2^64 has none, the next double up has.
  EXPECT_EQ(outcome(check_argument("f", Frequency{std::nextafter(std::ldexp(1.0, -64), 1.0)})), "taken");
  // A frequency of exactly 2^-64 would give a period of 2^64 seconds, so it is refused with this
  // separate period message rather than the above-zero one.
  EXPECT_EQ(outcome(check_argument("f", Frequency{std::ldexp(1.0, -64)})),
            "argument 'f': cannot derive a period from the frequency 5.421010862427522e-20: value is either too "
            "big or NaN");
  EXPECT_EQ(outcome(check_argument("f", Frequency{0.0})), "argument 'f': 0" + above_zero);
  EXPECT_EQ(outcome(check_argument("n", Token{"rain"})), "taken");
  // An empty token is taken. Only an embedded NUL is refused, and the length-taking string
  // constructor is needed to keep the NUL in the string.
  EXPECT_EQ(outcome(check_argument("n", Token{""})), "taken");
  EXPECT_EQ(outcome(check_argument("n", Token{std::string("ra\0in", 5)})),
            "argument 'n': a NUL character cannot stand in a name");
}

}  // namespace
}  // namespace quorl::python
