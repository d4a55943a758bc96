// Evaluates one sum-product node, the burglary/earthquake alarm, in the five semirings.
//
// alarm <- P(0.9) if burglary.  alarm <- P(0.2) if earthquake.
// With P(burglary) = 0.3 and P(earthquake) = 0.6 in lane 0, and 0.01 and 0.0 in lane 1.
#include <cstdio>
#include <string>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/semiring.h"
#include "circuit/vector_inputs.h"

using quorl::AlgebraicCircuit;
using quorl::Vector;

int main() {
  const char* names[] = {"burglary", "earthquake", "cause1", "cause2"};
  const std::vector<Vector> probabilities = {Vector{0.3, 0.01}, Vector{0.6, 0.0}, Vector{0.9, 0.9}, Vector{0.2, 0.2}};

  // One row per assignment of the four atoms in which alarm holds; leaf 2a is atom a, 2a+1 its
  // negation.
  AlgebraicCircuit alarm(2);
  for (int bits = 0; bits < 16; ++bits) {
    const bool b = bits & 1, e = bits & 2, c1 = bits & 4, c2 = bits & 8;
    if (!((b && c1) || (e && c2))) continue;
    std::vector<std::uint32_t> row;
    for (std::uint32_t atom = 0; atom < 4; ++atom) row.push_back(2 * atom + !((bits >> atom) & 1));
    alarm.add_product(alarm.map_leaf_product(row));
  }
  std::printf("alarm: %zu rows over", alarm.products().size());
  for (const char* name : names) std::printf(" %s", name);
  std::printf("\n");

  auto for_each = [](auto&& f) {
    f(quorl::LogProb{});
    f(quorl::MaxProduct{});
    f(quorl::Fuzzy{});
    f(quorl::Boolean{});
  };
  {
    for_each([&]<class S>(S) {
      quorl::VectorInputs inputs;
      for (const Vector& p : probabilities) {
        inputs.leaves.push_back(S::from_probability(p));
        inputs.leaves.push_back(S::complement(p));
      }
      quorl::Result<Vector> value = alarm.evaluate<S>(inputs);
      if (!value) {
        std::printf("%-12s error: %s\n", S::name.data(), value.error().message.c_str());
        return;
      }
      const Vector p = S::to_probability(*value);
      std::printf("%-12s P(alarm) = [%.6f, %.6f]\n", S::name.data(), p[0], p[1]);
    });
  }

  // ProbGradient: lane 0 the probability, lane k+1 the derivative by leaf k (scenario 0 only).
  const std::size_t lanes = 9;
  quorl::VectorInputs inputs;
  for (std::uint32_t atom = 0; atom < 4; ++atom) {
    const double p = probabilities[atom][0];
    inputs.leaves.push_back(quorl::ProbGradient::leaf_value(Vector{p}, 2 * atom, lanes));
    inputs.leaves.push_back(quorl::ProbGradient::leaf_value(Vector{1.0 - p}, 2 * atom + 1, lanes));
  }
  AlgebraicCircuit gradient_alarm(lanes);
  for (const auto& row : alarm.products()) {
    std::vector<std::uint32_t> leaf_row;
    for (std::size_t position : row) leaf_row.push_back(alarm.inputs()[position].index);
    gradient_alarm.add_product(gradient_alarm.map_leaf_product(leaf_row));
  }
  quorl::Result<Vector> value = gradient_alarm.evaluate<quorl::ProbGradient>(inputs);
  if (!value) {
    std::printf("ProbGradient error: %s\n", value.error().message.c_str());
    return 1;
  }
  std::printf("%-12s P(alarm) = %.6f\n", "ProbGradient", (*value)[0]);
  for (std::uint32_t leaf = 0; leaf < 8; ++leaf) {
    const std::string leaf_name = std::string(leaf % 2 ? "-" : "") + names[leaf / 2];
    std::printf("  d/d %-11s = %.6f\n", leaf_name.c_str(), (*value)[leaf + 1]);
  }
  return 0;
}
