// The cumulative distribution functions of the density observations, normal by the error
// function approximation.
#include "channels/distribution.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quorl {

double normal_cdf(double x, double mean, double std) {
  const double z = (x - mean) / (std * 1.4142135623730951);
  const double a = std::fabs(z);
  const double t = 1.0 / (a * 0.3275911 + 1.0);
  const double p = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t;
  double y = 1.0 - std::exp(-a * a) * p;
  if (!(z >= 0.0)) y = -y;
  return (y + 1.0) * 0.5;
}

Vector normal_cdfs(const Vector& means, const Vector& stds, double x) {
  const std::size_t n = std::min(means.size(), stds.size());
  Vector out = Vector::uninitialized(n);
  double* lanes = out.mutable_data();
  for (std::size_t i = 0; i < n; ++i) lanes[i] = normal_cdf(x, means[i], stds[i]);
  return out;
}

Vector Distribution::cdf(double x) const {
  struct Visitor {
    double x;
    Vector operator()(const Normal& d) const { return normal_cdfs(d.means, d.stds, x); }
    Vector operator()(const LogNormal& d) const {
      if (x <= 0.0) return Vector::filled(d.log_means.size(), 0.0);
      return normal_cdfs(d.log_means, d.log_stds, std::log(x));
    }
    Vector operator()(const Exponential& d) const {
      if (x <= 0.0) return Vector::filled(d.rates.size(), 0.0);
      return d.rates.map([this](double rate) { return 1.0 - std::exp(-rate * x); });
    }
    Vector operator()(const Uniform& d) const {
      const std::size_t n = std::min(d.lows.size(), d.highs.size());
      Vector out = Vector::uninitialized(n);
      double* lanes = out.mutable_data();
      for (std::size_t i = 0; i < n; ++i) {
        const double low = d.lows[i], high = d.highs[i];
        lanes[i] = x <= low ? 0.0 : x >= high ? 1.0 : (x - low) / (high - low);
      }
      return out;
    }
  };
  return std::visit(Visitor{x}, kind);
}

}  // namespace quorl
