// Small models with probabilities worked out by hand, shared by the circuit tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorl::testing {

// WorldValues: a target's value, in probability form, over the assignments of independent atoms
// in which it holds (each atom true with its own probability), as each semiring reads it: the sum
// and the greatest of the assignments' products, the greatest of their minima, and whether some
// assignment has only non-zero literals.
struct WorldValues {
  double total = 0.0, best = 0.0, degree = 0.0, truth = 0.0;
  std::size_t count = 0;  // the assignments in which the target holds
};

// enumerate_worlds lists every assignment of the atoms whose probabilities `p` gives (atom k is
// true in the assignment `bits` when bit k is set) and adds up those for which `holds(bits)`.
template <class Holds>
WorldValues enumerate_worlds(const std::vector<double>& p, Holds holds) {
  WorldValues out;
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << p.size()); ++bits) {
    if (!holds(bits)) continue;
    double product = 1.0, minimum = 1.0;
    for (std::size_t k = 0; k < p.size(); ++k) {
      const double literal = (bits >> k) & 1 ? p[k] : 1.0 - p[k];
      product *= literal;
      minimum = std::min(minimum, literal);
    }
    out.total += product;
    out.best = std::max(out.best, product);
    out.degree = std::max(out.degree, minimum);
    if (minimum > 0) out.truth = 1.0;
    ++out.count;
  }
  return out;
}

// Burglary network: alarm <- P(0.9) if burglary; alarm <- P(0.2) if earthquake. Leaves come in
// pairs (atom 2a, negated twin 2a + 1) for burglary, earthquake and the two rule causes; the
// target has one row per assignment of the four atoms in which alarm holds, as a compiled
// model's stable models give it.
struct Burglary {
  // The model that compiles to this layout.
  static constexpr const char* kModel =
      "burglary <- source(\"/s/burglary\", Probability).\n"
      "earthquake <- source(\"/s/quake\", Probability).\n"
      "alarm <- P(0.9) if burglary.\n"
      "alarm <- P(0.2) if earthquake.\n"
      "alarm -> target(\"/alarm\").\n";
  static constexpr std::uint32_t kBurglary = 0, kEarthquake = 2, kCause1 = 4, kCause2 = 6;
  static constexpr double kRule1 = 0.9, kRule2 = 0.2;

  static std::vector<std::vector<std::uint32_t>> rows() {
    std::vector<std::vector<std::uint32_t>> rows;
    for (int bits = 0; bits < 16; ++bits) {
      const bool b = bits & 1, e = bits & 2, c1 = bits & 4, c2 = bits & 8;
      if (!((b && c1) || (e && c2))) continue;
      rows.push_back({kBurglary + !b, kEarthquake + !e, kCause1 + !c1, kCause2 + !c2});
    }
    return rows;
  }

  // The probabilities of the four atoms, in leaf-pair order.
  static std::vector<double> atoms(double pb, double pe) { return {pb, pe, kRule1, kRule2}; }

  // P(alarm) = 1 - (1 - 0.9 pb)(1 - 0.2 pe): the two causes are independent.
  static double alarm(double pb, double pe) { return 1.0 - (1.0 - kRule1 * pb) * (1.0 - kRule2 * pe); }

  // The target's value in each semiring, found by listing the sixteen assignments.
  using Enumerated = WorldValues;
  static Enumerated enumerate(double pb, double pe) {
    return enumerate_worlds(atoms(pb, pe), [](std::uint64_t bits) {
      const bool b = bits & 1, e = bits & 2, c1 = bits & 4, c2 = bits & 8;
      return (b && c1) || (e && c2);
    });
  }

  // d P / d leaf for the eight leaves. Every row holds one leaf of each pair, so the derivative
  // by a leaf is P(alarm) with that literal fixed true.
  static std::vector<double> gradients(double pb, double pe) {
    return {1.0 - (1.0 - kRule1) * (1.0 - kRule2 * pe), kRule2 * pe,
            1.0 - (1.0 - kRule2) * (1.0 - kRule1 * pb), kRule1 * pb,
            1.0 - (1.0 - pb) * (1.0 - kRule2 * pe),     kRule2 * pe,
            1.0 - (1.0 - kRule1 * pb) * (1.0 - pe),     kRule1 * pb};
  }
};

}  // namespace quorl::testing
