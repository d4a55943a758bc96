// Distribution: the parameters of a density observation, slot by slot, and its cumulative
// distribution function.
//
//   Vector below = Distribution{Distribution::Normal{Vector{0.0}, Vector{1.0}}}.cdf(1.0);   // {0.841...}
//   Result<Distribution> d = make_distribution("Uniform", {Vector{0.0}, Vector{10.0}});
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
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

// make_distribution reads a density writer's arguments: the name, with A to Z folded to lower
// case, chooses "normal", "lognormal", "exponential" or "uniform", and the first one or two
// lists of `params` become its parameters (lists beyond those are ignored). An unknown name and
// too few lists are refused (ErrorKind::kValue); the values themselves are never checked.
Result<Distribution> make_distribution(std::string_view name, std::vector<Vector> params);

// normal_cdf by the Abramowitz and Stegun approximation 7.1.26 of the error function.
double normal_cdf(double x, double mean, double std);
// normal_cdfs pairs means and stds slot by slot, up to the shorter list.
Vector normal_cdfs(const Vector& means, const Vector& stds, double x);

}  // namespace quorl
