// KalmanFilter: estimates how often a leaf's value changes.
//
// A two-state linear Kalman filter over the interval between accepted changes: the state is the
// interval in seconds and the rate at which it drifts, the measurement the interval just seen.
// The estimate is the reciprocal of the filtered interval, clamped to [0.0001 s, 100 s].
//
//   KalmanFilter filter(0.0);
//   filter.observe(0.0);          // 0.0: the first change only records its time
//   filter.observe(1.0);          // about 1.00038 changes per second
#pragma once

#include <array>
#include <optional>

namespace quorl {

// The message of the stop when the residual covariance has no inverse.
inline constexpr const char* kKalmanInversionMessage = "Failed to invert Kalman residual covariance matrix";

class KalmanFilter {
 public:
  using Vec2 = std::array<double, 2>;
  using Mat2 = std::array<Vec2, 2>;  // row-major: m[row][column]

  // A fresh filter whose interval estimate starts at x0 seconds.
  explicit KalmanFilter(double x0);

  // transition is the state-transition model F(dt) = [[1, dt], [0, 1]].
  static Mat2 transition(double dt) { return {{{1.0, dt}, {0.0, 1.0}}}; }

  // observe records a change at time t (seconds since the UNIX epoch) and returns the estimated
  // frequency in changes per second: 0.0 for the first change, then a value from 0.01 to 10000
  // for finite timestamps. A NaN or infinite timestamp makes this and every later result NaN.
  double observe(double t);

  const std::optional<double>& last_timestamp() const { return last_timestamp_; }
  const Vec2& state() const { return x_; }
  const Mat2& covariance() const { return p_; }

 private:
  // update is the measurement step with the observed interval z; it stops when the residual
  // covariance is zero.
  void update(double z);

  std::optional<double> last_timestamp_;
  Vec2 x_prior_{0.0, 0.0};
  Mat2 p_prior_{};
  Vec2 x_;
  // The tuning. Every leaf's frequency, as reported and as adaptation bins it, follows from these
  // values (kalman_test pins the results), so changing one is a change of behaviour, not a repair.
  // Initial covariance P: wide (variance 30 s^2 of the interval, 100 of its drift), so x0 hardly
  // counts and the first measured interval almost replaces it (gain 0.9996 at an interval of 1 s).
  Mat2 p_{{{30.0, 0.0}, {0.0, 100.0}}};
  // Observation model H = [1, 0]: the measurement is the interval itself.
  // Process noise Q, added once per change whatever its interval: a small variance of the
  // interval (0.05 s^2) and a large one of its drift (20), which keeps the gain near 1, so the
  // estimate follows a new rate within one or two changes (1 Hz then 2 Hz: 1.98, then 2.02).
  // Measurement noise R = 0.05 s^2: an interval is the difference of two timestamps, nearly exact.
  static constexpr Vec2 kH{1.0, 0.0};
  static constexpr Mat2 kQ{{{0.05, 1.0}, {1.0, 20.0}}};
  static constexpr double kR = 0.05;
  // Working values of the last update: innovation, residual covariance, gain.
  double y_ = 0.0;
  double s_ = 0.0;
  Vec2 k_{0.0, 0.0};
};

}  // namespace quorl
