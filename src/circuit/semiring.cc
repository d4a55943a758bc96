#include "circuit/semiring.h"

#include <algorithm>
#include <cmath>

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
      s_(Vector::filled(lanes, 0.0)),
      m_data_(m_.mutable_data()),
      s_data_(s_.mutable_data()) {}

void LogProb::Sum::add(const double* row) {
  for (std::size_t k = 0, n = m_.size(); k < n; ++k) accumulate(m_data_[k], s_data_[k], row[k]);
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
