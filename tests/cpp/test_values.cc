/*
 * Implements the two lane assertions declared in test_values.h with one shared comparison loop;
 * they differ only in the match applied to each lane pair. Lists of different lengths fail before
 * any lane is compared, a NaN lane passes only against a NaN expected lane, and a failure prints
 * both lists in full.
 */
#include "test_values.h"

#include <cmath>
#include <sstream>

namespace quorl::testing {
namespace {

std::string describe(const std::vector<double>& lanes) {
  std::ostringstream out;
  // Seventeen significant digits tell any two different doubles apart, so a near miss shows: 0.1
  // prints as 0.10000000000000001 and 0.1 + 0.2 as 0.30000000000000004.
  out.precision(17);
  out << "[";
  for (std::size_t i = 0; i < lanes.size(); ++i) out << (i ? ", " : "") << lanes[i];
  out << "]";
  return out.str();
}

template <class Match>
::testing::AssertionResult compare(const Vector& actual, const std::vector<double>& expected, Match match) {
  const std::vector<double> lanes = actual.to_list();
  bool same = lanes.size() == expected.size();
  for (std::size_t i = 0; same && i < lanes.size(); ++i) {
    // NaN is tested first because NaN == NaN is false, so neither match would ever accept it.
    same = (std::isnan(lanes[i]) && std::isnan(expected[i])) || match(lanes[i], expected[i]);
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "lanes " << describe(lanes) << ", expected " << describe(expected);
}

}  // namespace

::testing::AssertionResult LanesEqual(const Vector& actual, const std::vector<double>& expected) {
  return compare(actual, expected, [](double a, double e) { return a == e; });
}

::testing::AssertionResult LanesNear(const Vector& actual, const std::vector<double>& expected, double tolerance) {
  // The exact test comes first because inf - inf is NaN and fails the tolerance check; with it,
  // matching infinities still pass.
  return compare(actual, expected, [tolerance](double a, double e) { return a == e || std::fabs(a - e) <= tolerance; });
}

}  // namespace quorl::testing
