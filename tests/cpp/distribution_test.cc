// The cumulative distribution functions against reference values, the normal one within the
// error function approximation's bound.
#include "channels/distribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_values.h"

namespace quorl {
namespace {

using testing::kNaN;
using testing::LanesNear;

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
  EXPECT_TRUE(std::isnan(normal_cdf(0.0, 0.0, 0.0)));
  EXPECT_TRUE(std::isnan(normal_cdf(kNaN, 0.0, 1.0)));
}

TEST(DensityTest, DistributionCdfs) {
  using D = Distribution;
  struct Row {
    const char* name;
    Vector actual;
    std::vector<double> expected;
  };
  const Row rows[] = {
      {"normal, shorter list wins", D{D::Normal{Vector{0.0, 1.0, 5.0}, Vector{1.0, 1.0}}}.cdf(1.0),
       {0.8413447362, 0.5000000005}},
      {"lognormal at 0: zeros as long as the means", D{D::LogNormal{Vector{0.0, 0.0}, Vector{1.0}}}.cdf(0.0),
       {0.0, 0.0}},
      {"lognormal at e", D{D::LogNormal{Vector{0.0}, Vector{1.0}}}.cdf(std::exp(1.0)), {0.8413447362}},
      {"exponential at -1", D{D::Exponential{Vector{1.0, 2.0}}}.cdf(-1.0), {0.0, 0.0}},
      {"exponential rates", D{D::Exponential{Vector{0.0, -1.0, std::log(2.0)}}}.cdf(1.0),
       {0.0, 1.0 - std::exp(1.0), 0.5}},
      {"uniform on [0, 2]", D{D::Uniform{Vector{0.0, 0.0, 0.0, 0.0}, Vector{2.0, 2.0, 2.0, 2.0}}}.cdf(0.5),
       {0.25, 0.25, 0.25, 0.25}},
      {"uniform bounds", D{D::Uniform{Vector{0.5, 0.0, 2.0, 1.0}, Vector{1.0, 0.5, 3.0, 1.0}}}.cdf(1.0),
       {1.0, 1.0, 0.0, 0.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(LanesNear(row.actual, row.expected, 5e-11));
  }
  EXPECT_TRUE(std::isnan(D{D::Uniform{Vector{0.0}, Vector{1.0}}}.cdf(kNaN)[0]));
  EXPECT_TRUE(std::isnan(D{D::Exponential{Vector{1.0}}}.cdf(kNaN)[0]));
}

}  // namespace
}  // namespace quorl
