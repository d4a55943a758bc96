// The cumulative distribution functions of the density observations, normal by the error
// function approximation, and the distribution a density writer's arguments name.
#include "channels/distribution.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "common/text.h"

namespace quorl {

// (1 + erf(z)) / 2 with z = (x - mean) / (std sqrt 2), the error function by Abramowitz and
// Stegun 7.1.26: erf(a) ~= 1 - (a1 t + a2 t^2 + a3 t^3 + a4 t^4 + a5 t^5) e^(-a^2) with
// t = 1 / (1 + 0.3275911 a) for a >= 0, odd for a < 0; its absolute error is at most 1.5e-7. It
// stays, although std::erf is closer: the values a density writer sends to its comparison leaves
// are defined by this formula, bit for bit, not by the exact normal probability, and std::erf
// would move them by up to 1.5e-7.
double normal_cdf(double x, double mean, double std) {
  const double z = (x - mean) / (std * 1.4142135623730951);
  const double a = std::fabs(z);
  const double t = 1.0 / (a * 0.3275911 + 1.0);
  const double p = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t;
  double y = 1.0 - std::exp(-a * a) * p;
  if (!(z >= 0.0)) y = -y;
  return (y + 1.0) * 0.5;
}

namespace {

// uniform_between: (x - low) / (high - low) for low < x < high. A width past the largest double
// (low -1e308, high 1e308) overflows to infinity and would give 0 or NaN; halving all three first
// is exact for such magnitudes and keeps both differences finite.
double uniform_between(double x, double low, double high) {
  const double width = high - low;
  if (std::isfinite(width)) return (x - low) / width;
  return (x * 0.5 - low * 0.5) / (high * 0.5 - low * 0.5);
}

}  // namespace

Vector normal_cdfs(const Vector& means, const Vector& stds, double x) {
  const std::size_t n = std::min(means.size(), stds.size());
  Vector out = Vector::uninitialized(n);
  double* lanes = out.mutable_data();
  for (std::size_t i = 0; i < n; ++i) lanes[i] = normal_cdf(x, means[i], stds[i]);
  return out;
}

Result<Distribution> make_distribution(std::string_view name, std::vector<Vector> params) {
  const std::string folded = ascii_lowercase(name);
  auto needs = [&](std::size_t count, const char* layout) -> std::optional<Error> {
    if (params.size() >= count) return std::nullopt;
    return Error{ErrorKind::kValue, layout};
  };
  if (folded == "normal") {
    if (auto refused = needs(2, "Normal requires [[means], [stds]]")) return *refused;
    return Distribution{Distribution::Normal{std::move(params[0]), std::move(params[1])}};
  }
  if (folded == "lognormal") {
    if (auto refused = needs(2, "LogNormal requires [[log_means], [log_stds]]")) return *refused;
    return Distribution{Distribution::LogNormal{std::move(params[0]), std::move(params[1])}};
  }
  if (folded == "exponential") {
    if (auto refused = needs(1, "Exponential requires [[rates]]")) return *refused;
    return Distribution{Distribution::Exponential{std::move(params[0])}};
  }
  if (folded == "uniform") {
    if (auto refused = needs(2, "Uniform requires [[lows], [highs]]")) return *refused;
    return Distribution{Distribution::Uniform{std::move(params[0]), std::move(params[1])}};
  }
  return Error{ErrorKind::kValue,
               "Unknown distribution '" + folded + "'. Supported: normal, lognormal, exponential, uniform"};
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
        lanes[i] = x <= low ? 0.0 : x >= high ? 1.0 : uniform_between(x, low, high);
      }
      return out;
    }
  };
  return std::visit(Visitor{x}, kind);
}

}  // namespace quorl
