#include "tracking/kalman.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_values.h"

namespace quorl {
namespace {

using testing::kInf;
using testing::kNaN;

std::vector<double> observe_all(const std::vector<double>& timestamps) {
  KalmanFilter filter(0.0);
  std::vector<double> results;
  for (double t : timestamps) results.push_back(filter.observe(t));
  return results;
}

// Six significant digits, NaN matching NaN.
void expect_close(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("observation " + std::to_string(i));
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << actual[i];
    } else {
      EXPECT_NEAR(actual[i], expected[i], 5e-6 * std::max(1.0, std::fabs(expected[i])));
    }
  }
}

TEST(KalmanFilterTest, EstimatesFollowTheTimestamps) {
  struct Row {
    const char* name;
    std::vector<double> timestamps;
    std::vector<double> results;
  };
  const Row rows[] = {
      {"one per second", {0, 1, 2, 3, 4}, {0.0, 1.00038, 0.999073, 1.00004, 1.00000}},
      {"two per second", {0, 0.5, 1.0, 1.5, 2.0}, {0.0, 2.00182, 1.99749, 2.00014, 2.00002}},
      {"equal timestamps clamp to 0.0001 s", {10, 10, 10}, {0.0, 10000.0, 10000.0}},
      {"a decreasing timestamp", {5, 4}, {0.0, 10000.0}},
      {"a long gap clamps to 100 s", {0, 1000}, {0.0, 0.01}},
      {"a repeated timestamp after a second", {0, 1, 1}, {0.0, 1.00038, 3.00077}},
      {"NaN enters and stays", {0, 1, kNaN, 3}, {0.0, 1.00038, kNaN, kNaN}},
      {"an infinite first timestamp", {kInf, 5, 6}, {0.0, kNaN, kNaN}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_close(observe_all(row.timestamps), row.results);
  }
}

TEST(KalmanFilterTest, ConvergesOnTenChangesPerSecond) {
  std::vector<double> timestamps;
  for (int i = 0; i <= 100; ++i) timestamps.push_back(i / 10.0);
  const std::vector<double> results = observe_all(timestamps);
  EXPECT_NEAR(results.back(), 10.0, 5e-5);
  EXPECT_NEAR(results[results.size() - 2], 10.0, 5e-5);
}

TEST(KalmanFilterTest, TheFirstObservationOnlyRecordsTheTime) {
  KalmanFilter filter(7.0);
  EXPECT_EQ(filter.state()[0], 7.0);
  EXPECT_FALSE(filter.last_timestamp().has_value());
  EXPECT_EQ(filter.observe(123.0), 0.0);
  EXPECT_EQ(filter.last_timestamp(), 123.0);
  EXPECT_EQ(filter.state()[0], 7.0);  // unchanged until the second observation
  EXPECT_EQ(filter.covariance()[1][1], 100.0);
}

TEST(KalmanFilterTest, SecondObservationMatchesTheWorkedExample) {
  KalmanFilter filter(0.0);
  filter.observe(0.0);
  filter.observe(1.0);
  // k = [130.05 / 130.1, 101 / 130.1]; x = k * 1.0.
  EXPECT_NEAR(filter.state()[0], 130.05 / 130.1, 1e-12);
  EXPECT_NEAR(filter.state()[1], 101.0 / 130.1, 1e-12);
  // p = p_prior - k h p_prior, with p_prior = [[130.05, 101], [101, 120]].
  const double k0 = 130.05 / 130.1, k1 = 101.0 / 130.1;
  EXPECT_NEAR(filter.covariance()[0][0], 130.05 - k0 * 130.05, 1e-9);
  EXPECT_NEAR(filter.covariance()[0][1], 101.0 - k0 * 101.0, 1e-9);
  EXPECT_NEAR(filter.covariance()[1][1], 120.0 - k1 * 101.0, 1e-9);
}

}  // namespace
}  // namespace quorl
