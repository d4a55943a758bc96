// Small models with probabilities worked out by hand, shared by the circuit tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorl::testing {

// Burglary network: alarm <- P(0.9) if burglary; alarm <- P(0.2) if earthquake. Leaves come in
// pairs (atom 2a, negated twin 2a + 1) for burglary, earthquake and the two rule causes; the
// target has one row per assignment of the four atoms in which alarm holds, as a compiled
// model's stable models give it.
struct Burglary {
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

  // The target's value in each semiring, in probability form, found by listing the sixteen
  // assignments: the sum and the greatest of the rows' products, the greatest of their minima,
  // and whether some row has only non-zero literals.
  struct Enumerated {
    double total = 0.0, best = 0.0, degree = 0.0, truth = 0.0;
  };
  static Enumerated enumerate(double pb, double pe) {
    Enumerated out;
    for (int bits = 0; bits < 16; ++bits) {
      const bool b = bits & 1, e = bits & 2, c1 = bits & 4, c2 = bits & 8;
      if (!((b && c1) || (e && c2))) continue;
      const double p[] = {b ? pb : 1 - pb, e ? pe : 1 - pe, c1 ? kRule1 : 1 - kRule1, c2 ? kRule2 : 1 - kRule2};
      const double product = p[0] * p[1] * p[2] * p[3];
      out.total += product;
      out.best = std::max(out.best, product);
      out.degree = std::max(out.degree, std::min({p[0], p[1], p[2], p[3]}));
      if (p[0] > 0 && p[1] > 0 && p[2] > 0 && p[3] > 0) out.truth = 1.0;
    }
    return out;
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
