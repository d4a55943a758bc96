// The cumulative distribution functions against reference values, the normal one within the
// error function approximation's bound, and the distributions named by a density writer's
// arguments.
#include "channels/distribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_values.h"

namespace quorl {
namespace {

using testing::kNaN;
using testing::LanesNear;

// Each row is held to its own tolerance against a reference value. The rows with zero tolerance
// demand exact results: at x = 40 the approximation must reach 1 exactly, and a zero deviation
// must give exactly 1 above the mean and 0 below it.
TEST(DensityTest, NormalCdfByTheErrorFunctionApproximation) {
  struct Row {
    double x, mean, std, expected, tolerance;
  };
  const Row rows[] = {
      {1.0, 0.0, 1.0, 0.8413447362, 5e-11},
      {-1.0, 0.0, 1.0, 0.1586552638, 5e-11},
      {1.96, 0.0, 1.0, 0.9750021739, 5e-11},
      {0.0, 0.0, 1.0, 0.5000000005, 5e-11},  // the approximation is not exactly 0.5 at the mean
      {40.0, 0.0, 1.0, 1.0, 0.0},
      {1.0, 0.0, 0.0, 1.0, 0.0},  // a zero deviation: a step at the mean
      {-1.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.x);
    EXPECT_NEAR(normal_cdf(row.x, row.mean, row.std), row.expected, row.tolerance);
  }
  // At the mean itself a zero deviation falls on neither side of the step, so the result is NaN; a
  // NaN x gives NaN too.
  EXPECT_TRUE(std::isnan(normal_cdf(0.0, 0.0, 0.0)));
  EXPECT_TRUE(std::isnan(normal_cdf(kNaN, 0.0, 1.0)));
}

// A cdf gives one lane per parameter pair. With lists of unequal length the lanes follow the
// shorter list: means {0, 1, 5} with stds {1, 1} give two lanes, 0.84 at mean 0 and 0.5 at mean 1.
// The exponential rows follow 1 − exp(−rate·x): rate 0 gives 0, rate −1 gives 1 − e, which is
// below zero, and rate ln 2 gives 0.5.
TEST(DensityTest, DistributionCdfs) {
  using D = Distribution;
  struct Row {
    const char* name;
    Vector actual;
    std::vector<double> expected;
  };
  // At x = 1, [0.5, 1] gives 1 at its high bound, [0, 0.5] gives 1 past it, [2, 3] gives 0 below
  // it, and [1, 1] gives 0 at its only point. In the wide rows high − low overflows a double, yet
  // the lanes are exact fractions: (1 + 1e308) / 2.5e308 = 0.4, and (1e308 + 1.7e308) / 3.4e308 =
  // 27/34.
  const Row rows[] = {
      {"normal, shorter list wins",
       D{D::Normal{Vector{0.0, 1.0, 5.0}, Vector{1.0, 1.0}}}.cdf(1.0),
       {0.8413447362, 0.5000000005}},
      {"lognormal at 0: zeros as long as the means",
       D{D::LogNormal{Vector{0.0, 0.0}, Vector{1.0}}}.cdf(0.0),
       {0.0, 0.0}},
      {"lognormal at e", D{D::LogNormal{Vector{0.0}, Vector{1.0}}}.cdf(std::exp(1.0)), {0.8413447362}},
      {"exponential at -1", D{D::Exponential{Vector{1.0, 2.0}}}.cdf(-1.0), {0.0, 0.0}},
      {"exponential rates",
       D{D::Exponential{Vector{0.0, -1.0, std::log(2.0)}}}.cdf(1.0),
       {0.0, 1.0 - std::exp(1.0), 0.5}},
      {"uniform on [0, 2]",
       D{D::Uniform{Vector{0.0, 0.0, 0.0, 0.0}, Vector{2.0, 2.0, 2.0, 2.0}}}.cdf(0.5),
       {0.25, 0.25, 0.25, 0.25}},
      {"uniform bounds",
       D{D::Uniform{Vector{0.5, 0.0, 2.0, 1.0}, Vector{1.0, 0.5, 3.0, 1.0}}}.cdf(1.0),
       {1.0, 1.0, 0.0, 0.0}},
      // widths past the largest double, 1.8e308
      {"uniform wider than any double",
       D{D::Uniform{Vector{-1e308, -1e308, -1.7e308}, Vector{1e308, 1.5e308, 1.7e308}}}.cdf(1.0),
       {0.5, 0.4, 0.5}},
      {"uniform wider than any double, far from both bounds",
       D{D::Uniform{Vector{-1.7e308}, Vector{1.7e308}}}.cdf(1e308),
       {27.0 / 34.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(LanesNear(row.actual, row.expected, 5e-11));
  }
  // A NaN x also gives a NaN lane for the uniform and the exponential.
  EXPECT_TRUE(std::isnan(D{D::Uniform{Vector{0.0}, Vector{1.0}}}.cdf(kNaN)[0]));
  EXPECT_TRUE(std::isnan(D{D::Exponential{Vector{1.0}}}.cdf(kNaN)[0]));
}

TEST(DensityTest, DistributionsByName) {
  // The case of A to Z is folded; each distribution is observed through its CDF at x = 1.
  struct Row {
    std::string name;
    std::vector<Vector> params;
    std::vector<double> at_one;
  };
  // The lognormal at x = 1 gives 0.5 because ln 1 = 0 equals its log-mean. The exponential gives 1
  // − exp(−ln 2) = 0.5, and the two uniform lanes, [0, 4] and [0, 2], give 0.25 and 0.5.
  const Row rows[] = {
      {"normal", {Vector{0.0}, Vector{1.0}}, {0.8413447362}},
      {"NORMAL", {Vector{1.0}, Vector{2.0}, Vector{7.0}}, {0.5000000005}},  // a third list is ignored
      {"LogNormal", {Vector{0.0}, Vector{1.0}}, {0.5000000005}},
      {"Exponential", {Vector{std::log(2.0)}}, {0.5}},
      {"uniform", {Vector{0.0, 0.0}, Vector{4.0, 2.0}}, {0.25, 0.5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Distribution> made = make_distribution(row.name, row.params);
    // The ASSERT ends the whole test at the first refused row and shows the error's message.
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_TRUE(LanesNear(made->cdf(1.0), row.at_one, 5e-11));
  }
}

// The message repeats the name after case folding. Gaussian comes back lowered, and the trailing
// space of "normal " is kept. Bytes outside A to Z pass through unchanged, while the ASCII MAL
// after them is lowered. A known name given too few lists gets its own message, naming the lists
// it needs.
TEST(DensityTest, DistributionNamesAndParameterCountsRefused) {
  struct Row {
    std::string name;
    std::size_t lists;
    std::string message;
  };
  const std::string supported = "'. Supported: normal, lognormal, exponential, uniform";
  const std::string kFullwidthNor = "\xef\xbc\xae\xef\xbc\xaf\xef\xbc\xb2";  // not folded
  const Row rows[] = {
      {"Gaussian", 2, "Unknown distribution 'gaussian" + supported},
      {"normal ", 2, "Unknown distribution 'normal " + supported},
      {kFullwidthNor + "MAL", 2, "Unknown distribution '" + kFullwidthNor + "mal" + supported},
      {"", 2, "Unknown distribution '" + supported},
      {"normal", 1, "Normal requires [[means], [stds]]"},
      {"lognormal", 1, "LogNormal requires [[log_means], [log_stds]]"},
      {"exponential", 0, "Exponential requires [[rates]]"},
      {"uniform", 1, "Uniform requires [[lows], [highs]]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every list is the same one-lane vector, so only the count of lists decides the refusal,
    // which is always a value error.
    Result<Distribution> made = make_distribution(row.name, std::vector<Vector>(row.lists, Vector{0.5}));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, ErrorKind::kValue);
    EXPECT_EQ(made.error().message, row.message);
  }
}

}  // namespace
}  // namespace quorl
