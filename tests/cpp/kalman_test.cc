#include "tracking/kalman.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// ReferenceFilter is the same filter written out in scalars from its definition: state [interval,
// drift], F(dt) = [[1, dt], [0, 1]], H = [1, 0], P0 = diag(30, 100), Q = [[0.05, 1], [1, 20]],
// R = 0.05; predict, update with the measured interval dt, plain covariance update, then the
// interval clamped to [0.0001, 100] and its reciprocal returned.
struct ReferenceFilter {
  bool started = false;
  double last = 0.0;
  double x[2] = {0.0, 0.0};
  double p[2][2] = {{30.0, 0.0}, {0.0, 100.0}};

  double observe(double t) {
    if (!started) {
      started = true;
      last = t;
      return 0.0;
    }
    const double dt = t - last;
    last = t;
    // F x and F P F^T + Q, multiplied out by hand.
    const double prior_x0 = x[0] + dt * x[1], prior_x1 = x[1];
    const double a = p[0][0] + dt * (p[0][1] + p[1][0]) + dt * dt * p[1][1] + 0.05;
    const double b = p[0][1] + dt * p[1][1] + 1.0;
    const double c = p[1][0] + dt * p[1][1] + 1.0;
    const double d = p[1][1] + 20.0;
    // With H = [1, 0] the innovation covariance is the prior interval variance plus R, and the
    // gain is the prior's first column over it.
    const double innovation = dt - prior_x0;
    const double s = a + 0.05;
    const double k0 = a / s, k1 = c / s;
    x[0] = prior_x0 + k0 * innovation;
    x[1] = prior_x1 + k1 * innovation;
    p[0][0] = a - k0 * a;
    p[0][1] = b - k0 * b;
    p[1][0] = c - k1 * a;
    p[1][1] = d - k1 * b;
    x[0] = std::min(std::max(x[0], 0.0001), 100.0);
    return 1.0 / x[0];
  }
};

struct TableRow {
  const char* name;
  std::vector<double> timestamps;
  std::vector<double> results;
};

// The filter's documented results, to six significant digits. TheTableAgreesWithTheReference
// recomputes the rows with finite timestamps from the equations.
const std::vector<TableRow>& documented_table() {
  static const std::vector<TableRow> rows = {
      {"one per second", {0, 1, 2, 3, 4}, {0.0, 1.00038, 0.999073, 1.00004, 1.00000}},
      {"two per second", {0, 0.5, 1.0, 1.5, 2.0}, {0.0, 2.00182, 1.99749, 2.00014, 2.00002}},
      {"equal timestamps clamp to 0.0001 s", {10, 10, 10}, {0.0, 10000.0, 10000.0}},
      {"a decreasing timestamp", {5, 4}, {0.0, 10000.0}},
      {"a long gap clamps to 100 s", {0, 1000}, {0.0, 0.01}},
      {"a repeated timestamp after a second", {0, 1, 1}, {0.0, 1.00038, 3.00077}},
      {"NaN enters and stays", {0, 1, kNaN, 3}, {0.0, 1.00038, kNaN, kNaN}},
      {"an infinite first timestamp", {kInf, 5, 6}, {0.0, kNaN, kNaN}},
  };
  return rows;
}

TEST(KalmanFilterTest, EstimatesFollowTheTimestamps) {
  for (const TableRow& row : documented_table()) {
    SCOPED_TRACE(row.name);
    expect_close(observe_all(row.timestamps), row.results);
  }
}

TEST(KalmanFilterTest, TheTableAgreesWithTheReference) {
  for (const TableRow& row : documented_table()) {
    if (!std::all_of(row.timestamps.begin(), row.timestamps.end(), [](double t) { return std::isfinite(t); })) {
      continue;
    }
    SCOPED_TRACE(row.name);
    ReferenceFilter reference;
    std::vector<double> results;
    for (double t : row.timestamps) results.push_back(reference.observe(t));
    expect_close(results, row.results);
  }
}

TEST(KalmanFilterTest, FollowsTheReferenceOverAnIrregularSequence) {
  // Steady, bursty, equal, decreasing and long-gap intervals, from a large epoch timestamp.
  const double intervals[] = {0.5, 0.5,  0.5,  2.0, 0.01, 0.01, 0.0, 3.7, -1.0, 150.0, 0.2,
                              0.2, 0.25, 1e-5, 9.0, 9.5,  10.0, 0.3, 0.3, 0.3,  0.3,   42.0};
  KalmanFilter filter(0.0);
  ReferenceFilter reference;
  double t = 1.7e9;
  auto near = [](double actual, double expected) {
    EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::fabs(expected)));
  };
  for (int round = 0; round < 3; ++round) {
    for (double interval : intervals) {
      t += interval;
      SCOPED_TRACE("t = " + std::to_string(t));
      near(filter.observe(t), reference.observe(t));
      near(filter.state()[0], reference.x[0]);
      near(filter.state()[1], reference.x[1]);
      for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 2; ++j) near(filter.covariance()[i][j], reference.p[i][j]);
      }
    }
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
