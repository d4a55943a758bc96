// Assertions on Vector lanes shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "common/vector.h"

namespace quorl::testing {

// LanesEqual holds when `actual` has exactly the `expected` lanes: equal values, NaN matching NaN.
::testing::AssertionResult LanesEqual(const Vector& actual, const std::vector<double>& expected);

// LanesNear holds when every lane is within `tolerance` of `expected` (NaN matching NaN).
::testing::AssertionResult LanesNear(const Vector& actual, const std::vector<double>& expected,
                                     double tolerance);

// for_each_semiring calls f once with a value of each semiring type, in the given order.
template <class... S, class F>
void for_each_semiring(F&& f) {
  (f(S{}), ...);
}

}  // namespace quorl::testing
