#include "circuit/semiring.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorl {

Vector map_ln(const Vector& values) {
  return values.map([](double x) { return std::log(x); });
}

Vector map_exp(const Vector& values) {
  return values.map([](double x) { return std::exp(x); });
}

Vector map_complement(const Vector& values) {
  return values.map([](double x) { return 1.0 - x; });
}

Vector map_log_complement(const Vector& probabilities) {
  return probabilities.map([](double p) { return std::log(1.0 - std::exp(std::log(p))); });
}

LogProb::Sum::Sum(std::size_t lanes)
    : m_(Vector::filled(lanes, detail::kNegInf)),
      s_(Vector::filled(2 * lanes, 0.0)),
      m_data_(m_.mutable_data()),
      s_data_(s_.mutable_data()),
      skipped_nan_(s_data_ + lanes) {}

void LogProb::Sum::add(const double* row) {
  for (std::size_t k = 0, n = m_.size(); k < n; ++k) accumulate(m_data_[k], s_data_[k], skipped_nan_[k], row[k]);
}

void LogProb::Sum::merge(const Sum& later) {
  for (std::size_t k = 0, n = m_.size(); k < n; ++k) {
    const double m = m_data_[k];
    double s = s_data_[k];
    const double later_m = later.m_data_[k];
    const double later_s = later.s_data_[k];
    // m is never NaN: the maximum takes no NaN row.
    if (m <= detail::kNegInf) {
      // Until now every row was -inf or a skipped NaN, which leaves the start state: the later
      // sum is what one pass would hold.
      m_data_[k] = later_m;
      s_data_[k] = later_s;
      skipped_nan_[k] = std::max(skipped_nan_[k], later.skipped_nan_[k]);
      continue;
    }
    if (later.skipped_nan_[k] != 0.0) s = std::numeric_limits<double>::quiet_NaN();
    // Rows of -inf alone add nothing; +inf on either side is NaN already (e^(inf - inf)).
    if (later_m > detail::kNegInf) {
      const double top = detail::take_max(m, later_m);
      const double own = top == m ? s : s * std::exp(m - top);
      s = own + (top == later_m ? later_s : later_s * std::exp(later_m - top));
      m_data_[k] = top;
    }
    s_data_[k] = s;
  }
}

void LogProb::Sum::finish_into(double* out) const {
  for (std::size_t k = 0, n = m_.size(); k < n; ++k) out[k] = m_data_[k] + std::log(s_data_[k]);
}

void LogProb::Sum::reset() {
  std::fill(m_data_, m_data_ + m_.size(), detail::kNegInf);
  std::fill(s_data_, s_data_ + s_.size(), 0.0);
}

Vector LogProb::Sum::finish() && {
  for (std::size_t k = 0, n = m_.size(); k < n; ++k) m_data_[k] += std::log(s_data_[k]);
  return std::move(m_);
}

Vector ProbGradient::leaf_value(const Vector& p, std::size_t leaf_index, std::size_t lanes) {
  Vector out = Vector::filled(lanes, 0.0);
  double* lane = out.mutable_data();
  if (lanes == 0) return out;
  lane[0] = p.at(0);
  if (leaf_index < lanes - 1) lane[leaf_index + 1] = 1.0;
  return out;
}

}  // namespace quorl
