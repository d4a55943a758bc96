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

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// check_lane_count refuses a count of lanes other than value_size and 1, naming both counts.
Status check_lane_count(const char* argument, std::size_t lanes, std::size_t value_size);
// check_probability_range refuses a lane outside [0, 1] (NaN and infinities included), naming
// the lane; a lane past a bound by at most kProbabilityRounding is set to that bound.
Status check_probability_range(const char* argument, std::span<double> lanes);
// check_probabilities checks a value of probabilities against `shape`: the lane count, then each
// lane's range as check_probability_range does; for categories the length must be categories x
// value_size and each lane's row, across the categories, must sum to 1.
Status check_probabilities(const char* argument, std::span<double> lanes, LaneShape shape);
// check_numbers checks the lanes of a number observation: the lane count, and no NaN, which
// compares with no threshold. Infinities compare and pass.
Status check_numbers(const char* argument, std::span<const double> lanes, std::size_t value_size);
// check_distribution checks the parameters of a density observation: each list of value_size
// lanes or one, the lists of one length; means finite, standard deviations and rates finite and
// above 0, uniform bounds finite with low below high. A refusal names the distribution, the
// parameter and the lane.
Status check_distribution(const char* argument, const Distribution& distribution, std::size_t value_size);

// Argument types whose values are checked as they are converted (argument<T> in converters.h
// calls check_argument with the parameter's name). Each reads as its plain value.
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

Status check_argument(const char* name, const FiniteNumber& number);
Status check_argument(const char* name, const std::optional<FiniteNumber>& number);
Status check_argument(const char* name, const PositiveNumber& number);
Status check_argument(const char* name, const Frequency& frequency);
Status check_argument(const char* name, const Token& token);

}  // namespace quorl::python
