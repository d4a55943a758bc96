// The checks of the values a call hands in, made where they enter, before anything is sent,
// stored or applied: probabilities in [0, 1], lane counts that fit the runtime's value_size,
// categorical rows, density parameters, numbers that compare, finite times and rates, and names
// without NUL. Each refusal is ErrorKind::kValue (ValueError) with a message that names the
// argument and, for lanes, the lane. Nothing here touches Python, so the checks are tested in
// plain C++.
//
//   Vector value{0.3, 1.0000000000000002};
//   Status ok = check_probabilities("value", lanes_of(value), LaneShape{2});   // lane 1 becomes 1.0
//   FiniteNumber lr{0.1};   // an argument type: argument<FiniteNumber>("lr", object) refuses nan
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "channels/distribution.h"
#include "common/error.h"
#include "common/vector.h"

namespace quorl::python {

// A probability may pass its bounds by this much, a rounding's excess (0.34 + 0.55 + 0.11 is
// 1.0000000000000002): such a lane is taken as the bound it passed.
inline constexpr double kProbabilityRounding = 1e-9;
// A categorical lane's row of probabilities sums to 1 within this much.
inline constexpr double kCategoricalSumTolerance = 1e-6;

// LaneShape: what a value that feeds one channel or leaf must hold. Without categories, one
// value of value_size lanes, or of one lane that stands for every lane. With categories (a
// categorical source), one column of value_size lanes per category, column after column.
struct LaneShape {
  std::size_t value_size;
  std::size_t categories = 0;
};

// lanes_of gives write access to a value's lanes (a value just converted owns them).
inline std::span<double> lanes_of(Vector& value) { return {value.mutable_data(), value.size()}; }

// The checks below test, inline, what most values are: lanes that fit as they stand. Anything
// else goes to the out-of-line checks of namespace detail, which set a rounding's excess to its
// bound or refuse the value.
namespace detail {

inline bool fits_lane_count(std::size_t lanes, std::size_t value_size) { return lanes == value_size || lanes == 1; }
inline bool all_probabilities(std::span<const double> lanes) {
  bool all = true;
  for (double p : lanes) all &= p >= 0.0 && p <= 1.0;  // false for NaN
  return all;
}

Status refuse_lane_count(const char* argument, std::size_t lanes, std::size_t value_size);
Status take_probability_range(const char* argument, std::span<double> lanes);
Status take_probabilities_of(const char* argument, std::span<double> lanes, LaneShape shape);
Status refuse_numbers(const char* argument, std::span<const double> lanes, std::size_t value_size);

}  // namespace detail

// check_lane_count refuses a count of lanes other than value_size and 1, naming both counts.
inline Status check_lane_count(const char* argument, std::size_t lanes, std::size_t value_size) {
  if (detail::fits_lane_count(lanes, value_size)) return {};
  return detail::refuse_lane_count(argument, lanes, value_size);
}
// check_probability_range refuses a lane outside [0, 1] (NaN and infinities included), naming
// the lane; a lane past a bound by at most kProbabilityRounding is set to that bound.
inline Status check_probability_range(const char* argument, std::span<double> lanes) {
  if (detail::all_probabilities(lanes)) return {};
  return detail::take_probability_range(argument, lanes);
}
// check_probabilities checks a value of probabilities against `shape`: the lane count, then each
// lane's range as check_probability_range does; for categories the length must be categories x
// value_size and each lane's row, across the categories, must sum to 1.
inline Status check_probabilities(const char* argument, std::span<double> lanes, LaneShape shape) {
  if (shape.categories == 0 && detail::fits_lane_count(lanes.size(), shape.value_size) &&
      detail::all_probabilities(lanes)) {
    return {};
  }
  return detail::take_probabilities_of(argument, lanes, shape);
}
// check_numbers checks the lanes of a number observation: the lane count, and no NaN, which
// compares with no threshold. Infinities compare and pass.
inline Status check_numbers(const char* argument, std::span<const double> lanes, std::size_t value_size) {
  bool compare = detail::fits_lane_count(lanes.size(), value_size);
  for (double x : lanes) compare &= x == x;  // false for NaN
  if (compare) return {};
  return detail::refuse_numbers(argument, lanes, value_size);
}
// check_distribution checks the parameters of a density observation: each list of value_size
// lanes or one, the lists of one length; means finite, standard deviations and rates finite and
// above 0, uniform bounds finite with low below high. A refusal names the distribution, the
// parameter and the lane.
Status check_distribution(const char* argument, const Distribution& distribution, std::size_t value_size);

// Argument types whose values are checked as they are converted: argument<T> in converters.h
// asks `takes`, and raises what check_argument gives for the parameter's name when it does not.
// Each reads as its plain value.
//
// FiniteNumber: a number that is neither NaN nor infinite (a time, a learning rate, a loss).
struct FiniteNumber {
  double value = 0.0;
  operator double() const { return value; }
};
// PositiveNumber: a finite number above 0 (a bin size).
struct PositiveNumber {
  double value = 0.0;
  operator double() const { return value; }
};
// Frequency: a finite number of sends per second above 0 whose period, 1 / frequency seconds,
// is below 2^64 seconds.
struct Frequency {
  double value = 0.0;
  operator double() const { return value; }
};
// Token: a text without a NUL character, which would cut a name in a DOT drawing.
struct Token {
  std::string text;
};

// takes tells, inline, whether a checked argument's value is taken; check_argument gives its
// refusal, naming the argument `name`.
inline bool takes(const FiniteNumber& number) { return std::isfinite(number.value); }
inline bool takes(const std::optional<FiniteNumber>& number) { return !number || takes(*number); }
inline bool takes(const PositiveNumber& number) { return std::isfinite(number.value) && number.value > 0.0; }
bool takes(const Frequency& frequency);
inline bool takes(const Token& token) { return token.text.find('\0') == std::string::npos; }

Status check_argument(const char* name, const FiniteNumber& number);
Status check_argument(const char* name, const std::optional<FiniteNumber>& number);
Status check_argument(const char* name, const PositiveNumber& number);
Status check_argument(const char* name, const Frequency& frequency);
Status check_argument(const char* name, const Token& token);

}  // namespace quorl::python
