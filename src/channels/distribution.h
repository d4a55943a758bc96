// Distribution: the parameters of a density observation, slot by slot, and its cumulative
// distribution function.
//
//   Vector below = Distribution{Distribution::Normal{Vector{0.0}, Vector{1.0}}}.cdf(1.0);   // {0.841...}
#pragma once

#include <variant>

#include "common/vector.h"

namespace quorl {

// Distribution: one parameter Vector per parameter, one entry per value-space slot.
struct Distribution {
  struct Normal {
    Vector means, stds;
  };
  struct LogNormal {
    Vector log_means, log_stds;
  };
  struct Exponential {
    Vector rates;
  };
  struct Uniform {
    Vector lows, highs;
  };
  std::variant<Normal, LogNormal, Exponential, Uniform> kind;

  // cdf gives P(X <= x) in every slot.
  Vector cdf(double x) const;
};

// normal_cdf by the Abramowitz and Stegun approximation 7.1.26 of the error function.
double normal_cdf(double x, double mean, double std);
// normal_cdfs pairs means and stds slot by slot, up to the shorter list.
Vector normal_cdfs(const Vector& means, const Vector& stds, double x);

}  // namespace quorl
