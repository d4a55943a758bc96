/*
 * Checks values passed from Python before they reach a circuit or channel, turning each refusal
 * into a kValue Error whose message starts "argument 'name': " and names the lane, entry or
 * parameter at fault. Distribution checks test every parameter list's lane count against
 * value_size before any lane's value, so a count problem is reported first. Probability checks
 * clamp lanes within rounding of [0, 1] in place while they scan, and categorical rows must also
 * sum to 1 in each lane. Scalar arguments, frequencies and names each have a check_argument
 * overload.
 */
#include "python_api/value_checks.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "channels/timed_writer.h"
#include "common/text.h"

namespace quorl::python {
namespace {

// Every refusal in this file is built here, so all share the kValue kind and the argument prefix.
Error refused(const char* argument, std::string what) {
  return Error{ErrorKind::kValue, "argument '" + std::string(argument) + "': " + what};
}

// Singular only for exactly one: lanes_text(1) is "1 lane", lanes_text(0) is "0 lanes".
std::string lanes_text(std::size_t lanes) { return std::to_string(lanes) + (lanes == 1 ? " lane" : " lanes"); }

// What a lane count that value_size does not take is told.
std::string lane_count_text(std::size_t lanes, std::size_t value_size) {
  // For 3 lanes against value_size 4 this reads "3 lanes, but value_size is 4: give 4 lanes, or 1
  // for every lane"; with value_size 1 the tail is left off, as one lane is then the only count.
  std::string text =
      lanes_text(lanes) + ", but value_size is " + std::to_string(value_size) + ": give " + lanes_text(value_size);
  if (value_size != 1) text += ", or 1 for every lane";
  return text;
}

// A parameter list of a density observation, by the name the distribution gives it.
struct Parameter {
  const char* name;
  // A reference into the distribution, so each Parameter lives only within the check call that
  // builds it.
  const Vector& lanes;
};

// check_parameter_lanes checks that the lists of one distribution each hold value_size lanes or
// one, all the same count.
Status check_parameter_lanes(const char* argument, const char* distribution, std::span<const Parameter> parameters,
                             std::size_t value_size) {
  for (const Parameter& parameter : parameters) {
    const std::size_t lanes = parameter.lanes.size();
    if (!detail::fits_lane_count(lanes, value_size)) {
      return refused(argument,
                     concatenate({distribution, " ", parameter.name, ": ", lane_count_text(lanes, value_size)}));
    }
  }
  // Each list alone may pass with its own count, so this is what refuses, for example, means of 1
  // lane with stds of 4.
  if (parameters.size() == 2 && parameters[0].lanes.size() != parameters[1].lanes.size()) {
    return refused(argument, concatenate({distribution, " ", parameters[0].name, " have ",
                                          lanes_text(parameters[0].lanes.size()), " but ", parameters[1].name, " have ",
                                          lanes_text(parameters[1].lanes.size()), ": give both the same count"}));
  }
  return {};
}

// check_parameter_values refuses the first lane of `parameter` that `fits` does not take.
template <class Fits>
Status check_parameter_values(const char* argument, const char* distribution, const Parameter& parameter,
                              const char* needed, Fits fits) {
  // Lanes are scanned in order, and only the first failing one is reported.
  for (std::size_t lane = 0; lane < parameter.lanes.size(); ++lane) {
    const double value = parameter.lanes[lane];
    if (!fits(value)) {
      return refused(argument, concatenate({distribution, " ", parameter.name, ", lane ", std::to_string(lane), ": ",
                                            number_text(value), " is not ", needed}));
    }
  }
  return {};
}

// first_improbable sets each lane past a bound of [0, 1] by at most kProbabilityRounding to that
// bound, up to the first lane further out (NaN included), whose position it gives.
std::optional<std::size_t> first_improbable(std::span<double> lanes) {
  // With lanes {-tiny, 0.3, 1.5}, tiny within kProbabilityRounding, lane 0 becomes 0.0 and 2 is
  // returned; lanes after the returned one are left as they were.
  for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
    double& p = lanes[lane];
    if (p >= 0.0 && p <= 1.0) continue;
    // The negated test refuses NaN too.
    if (!(p >= -kProbabilityRounding && p <= 1.0 + kProbabilityRounding)) return lane;
    p = p < 0.0 ? 0.0 : 1.0;
  }
  return std::nullopt;
}

// Named predicates, so they can be passed as the `fits` of check_parameter_values.
bool finite(double value) { return takes(FiniteNumber{value}); }
bool positive(double value) { return takes(PositiveNumber{value}); }

// A mean and a spread: normal and lognormal.
Status check_location_scale(const char* argument, const char* distribution, const Parameter& location,
                            const Parameter& scale, std::size_t value_size) {
  const Parameter both[] = {location, scale};
  // Counts are checked before values, so a list of the wrong length is reported as such before any
  // of its lanes is.
  QUORL_TRY(check_parameter_lanes(argument, distribution, both, value_size));
  QUORL_TRY(check_parameter_values(argument, distribution, location, "a finite number", finite));
  return check_parameter_values(argument, distribution, scale, "a finite number above 0", positive);
}

}  // namespace

namespace detail {

// Uses the same lane_count_text as the distribution checks, so every lane-count refusal reads
// alike.
Status refuse_lane_count(const char* argument, std::size_t lanes, std::size_t value_size) {
  return refused(argument, lane_count_text(lanes, value_size));
}

Status take_probability_range(const char* argument, std::span<double> lanes) {
  // Lanes before a refused one have already been clamped, so the caller's span may be partly
  // rewritten even on refusal; on success every lane lies in [0, 1].
  if (std::optional<std::size_t> lane = first_improbable(lanes)) {
    return refused(argument, concatenate({"lane ", std::to_string(*lane), " is ", number_text(lanes[*lane]),
                                          ", not a probability in [0, 1]"}));
  }
  return {};
}

Status take_probabilities_of(const char* argument, std::span<double> lanes, LaneShape shape) {
  // Zero categories means a plain vector of lanes, checked for its count and range only.
  if (shape.categories == 0) {
    QUORL_TRY(check_lane_count(argument, lanes.size(), shape.value_size));
    return check_probability_range(argument, lanes);
  }
  const std::size_t width = shape.value_size;
  // Categorical rows take exactly categories × value_size entries, with no one-lane shortcut: 3
  // categories of value_size 2 take 6.
  if (lanes.size() != shape.categories * width) {
    return refused(argument, concatenate({std::to_string(lanes.size()), " entries, but ",
                                          std::to_string(shape.categories), " categories of value_size ",
                                          std::to_string(width), " take ", std::to_string(shape.categories * width)}));
  }
  // Named by category and lane as well, since the entries are laid out column after column.
  if (std::optional<std::size_t> entry = first_improbable(lanes)) {
    // Entries are indexed category * width + lane, so entry 5 with width 2 is category 2, lane 1.
    return refused(argument, concatenate({"entry ", std::to_string(*entry), " (category ",
                                          std::to_string(*entry / width), ", lane ", std::to_string(*entry % width),
                                          ") is ", number_text(lanes[*entry]), ", not a probability in [0, 1]"}));
  }
  // Runs after the range scan, so sums are over clamped values; with width 2 and 3 categories,
  // lane 1 sums entries 1, 3 and 5.
  for (std::size_t lane = 0; lane < width; ++lane) {
    double sum = 0.0;
    for (std::size_t category = 0; category < shape.categories; ++category) sum += lanes[category * width + lane];
    if (std::fabs(sum - 1.0) > kCategoricalSumTolerance) {
      return refused(argument, concatenate({"lane ", std::to_string(lane), " sums to ", number_text(sum), " over the ",
                                            std::to_string(shape.categories), " categories, not 1"}));
    }
  }
  return {};
}

Status refuse_numbers(const char* argument, std::span<const double> lanes, std::size_t value_size) {
  QUORL_TRY(check_lane_count(argument, lanes.size(), value_size));
  for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
    // Only NaN is refused here; infinities pass.
    if (std::isnan(lanes[lane])) {
      return refused(argument, concatenate({"lane ", std::to_string(lane),
                                            " is nan, which is neither above nor below a threshold"}));
    }
  }
  return {};
}

}  // namespace detail

// Each alternative names its own lists, so a message reads, for example, "normal stds, lane 2: 0
// is not a finite number above 0".
Status check_distribution(const char* argument, const Distribution& distribution, std::size_t value_size) {
  struct Visitor {
    const char* argument;
    std::size_t value_size;
    Status operator()(const Distribution::Normal& d) const {
      return check_location_scale(argument, "normal", {"means", d.means}, {"stds", d.stds}, value_size);
    }
    Status operator()(const Distribution::LogNormal& d) const {
      return check_location_scale(argument, "lognormal", {"log_means", d.log_means}, {"log_stds", d.log_stds},
                                  value_size);
    }
    Status operator()(const Distribution::Exponential& d) const {
      const Parameter rates[] = {{"rates", d.rates}};
      QUORL_TRY(check_parameter_lanes(argument, "exponential", rates, value_size));
      return check_parameter_values(argument, "exponential", rates[0], "a finite number above 0", positive);
    }
    Status operator()(const Distribution::Uniform& d) const {
      const Parameter bounds[] = {{"lows", d.lows}, {"highs", d.highs}};
      QUORL_TRY(check_parameter_lanes(argument, "uniform", bounds, value_size));
      QUORL_TRY(check_parameter_values(argument, "uniform", bounds[0], "a finite number", finite));
      QUORL_TRY(check_parameter_values(argument, "uniform", bounds[1], "a finite number", finite));
      // Indexing highs by the size of lows relies on the count check above, which made both lists
      // the same length. The negated test also refuses equal bounds.
      for (std::size_t lane = 0; lane < d.lows.size(); ++lane) {
        if (!(d.lows[lane] < d.highs[lane])) {
          return refused(argument,
                         concatenate({"uniform, lane ", std::to_string(lane), ": low ", number_text(d.lows[lane]),
                                      " is not below high ", number_text(d.highs[lane])}));
        }
      }
      return {};
    }
  };
  return std::visit(Visitor{argument, value_size}, distribution.kind);
}

bool takes(const Frequency& frequency) {
  // A frequency so small that its period reaches 2^64 seconds has none.
  return takes(PositiveNumber{frequency.value}) && period_of(frequency.value).ok();
}

Status check_argument(const char* name, const FiniteNumber& number) {
  if (takes(number)) return {};
  return refused(name, number_text(number.value) + " is not a finite number");
}

Status check_argument(const char* name, const std::optional<FiniteNumber>& number) {
  // An absent optional argument passes unchecked.
  return number ? check_argument(name, *number) : Status{};
}

Status check_argument(const char* name, const PositiveNumber& number) {
  if (takes(number)) return {};
  return refused(name, number_text(number.value) + " is not a finite number above 0");
}

Status check_argument(const char* name, const Frequency& frequency) {
  QUORL_TRY(check_argument(name, PositiveNumber{frequency.value}));
  // A positive frequency is still refused when period_of fails, and period_of's own message then
  // follows the argument prefix.
  if (Result<Period> period = period_of(frequency.value); !period) return refused(name, period.error().message);
  return {};
}

Status check_argument(const char* name, const Token& token) {
  if (takes(token)) return {};
  return refused(name, "a NUL character cannot stand in a name");
}

}  // namespace quorl::python
