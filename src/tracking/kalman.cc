#include "tracking/kalman.h"

#include "common/error.h"

namespace quorl {
namespace {

using Vec2 = KalmanFilter::Vec2;
using Mat2 = KalmanFilter::Mat2;

// Products written out element by element, zero terms included, so that NaN and infinity
// propagate as IEEE arithmetic over the whole matrix product does; each element sums its two
// terms in index order.
inline Mat2 multiply(const Mat2& a, const Mat2& b) {
  return {{{a[0][0] * b[0][0] + a[0][1] * b[1][0], a[0][0] * b[0][1] + a[0][1] * b[1][1]},
           {a[1][0] * b[0][0] + a[1][1] * b[1][0], a[1][0] * b[0][1] + a[1][1] * b[1][1]}}};
}

inline Mat2 transpose(const Mat2& a) { return {{{a[0][0], a[1][0]}, {a[0][1], a[1][1]}}}; }

inline Vec2 multiply(const Mat2& a, const Vec2& x) {
  return {a[0][0] * x[0] + a[0][1] * x[1], a[1][0] * x[0] + a[1][1] * x[1]};
}

// The inverse of a 1x1 matrix by LU decomposition with partial pivoting: the pivot is the
// element itself, and only an exact zero has no inverse (a NaN pivot gives a NaN inverse).
inline double invert_1x1(double s) {
  if (s == 0.0) panic(kKalmanInversionMessage);
  return 1.0 / s;
}

}  // namespace

KalmanFilter::KalmanFilter(double x0) : x_{x0, 0.0} {}

double KalmanFilter::observe(double t) {
  if (!last_timestamp_) {
    last_timestamp_ = t;
    return 0.0;
  }
  const double dt = t - *last_timestamp_;
  last_timestamp_ = t;

  // Predict: x_prior = F x, p_prior = (F p) F^T + Q.
  const Mat2 f = transition(dt);
  x_prior_ = multiply(f, x_);
  const Mat2 fpft = multiply(multiply(f, p_), transpose(f));
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 2; ++j) p_prior_[i][j] = fpft[i][j] + kQ[i][j];
  }

  update(dt);

  // Clamp the interval to [0.0001, 100], so that the frequency stays within 0.01 to 10000 per
  // second; both comparisons keep a NaN interval.
  double interval = x_[0];
  if (interval < 0.0001) interval = 0.0001;
  if (interval > 100.0) interval = 100.0;
  x_[0] = interval;
  return 1.0 / x_[0];
}

void KalmanFilter::update(double z) {
  // y = z - H x_prior
  y_ = z - (kH[0] * x_prior_[0] + kH[1] * x_prior_[1]);
  // s = (H p_prior) H^T + R
  const Vec2 hp{kH[0] * p_prior_[0][0] + kH[1] * p_prior_[1][0], kH[0] * p_prior_[0][1] + kH[1] * p_prior_[1][1]};
  s_ = (hp[0] * kH[0] + hp[1] * kH[1]) + kR;
  const double s_inverse = invert_1x1(s_);
  // k = (p_prior H^T) S^-1
  const Vec2 pht{p_prior_[0][0] * kH[0] + p_prior_[0][1] * kH[1], p_prior_[1][0] * kH[0] + p_prior_[1][1] * kH[1]};
  k_ = {pht[0] * s_inverse, pht[1] * s_inverse};
  // x = x_prior + k y
  x_ = {x_prior_[0] + k_[0] * y_, x_prior_[1] + k_[1] * y_};
  // p = p_prior - (k H) p_prior
  const Mat2 kh{{{k_[0] * kH[0], k_[0] * kH[1]}, {k_[1] * kH[0], k_[1] * kH[1]}}};
  const Mat2 khp = multiply(kh, p_prior_);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 2; ++j) p_[i][j] = p_prior_[i][j] - khp[i][j];
  }
}

}  // namespace quorl
