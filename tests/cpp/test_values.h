// Assertions on Vector lanes shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "circuit/semiring.h"
#include "common/error.h"
#include "common/vector.h"

namespace quorl::testing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// panic_text runs `action` and returns the message of the stop it throws, or "no stop".
template <class F>
std::string panic_text(F&& action) {
  try {
    action();
  } catch (const Panic& stop) {
    return stop.what();
  }
  return "no stop";
}

// LanesEqual holds when `actual` has exactly the `expected` lanes: equal values, NaN matching NaN.
::testing::AssertionResult LanesEqual(const Vector& actual, const std::vector<double>& expected);

// LanesNear holds when every lane is within `tolerance` of `expected` (NaN matching NaN).
::testing::AssertionResult LanesNear(const Vector& actual, const std::vector<double>& expected, double tolerance);

// for_each_semiring calls f once with a value of each semiring type, in the given order.
template <class... S, class F>
void for_each_semiring(F&& f) {
  (f(S{}), ...);
}

// for_each_semiring_in calls f once with a value of each semiring type of `List`, in its order.
template <class List, class F>
void for_each_semiring_in(F&& f) {
  [&]<class... S>(TypeList<S...>) { for_each_semiring<S...>(f); }(List{});
}

// tags_of gives the tag of each semiring type of a TypeList, in its order.
template <class... S>
constexpr std::array<SemiringTag, sizeof...(S)> tags_of(TypeList<S...>) {
  return {S::tag...};
}

}  // namespace quorl::testing
