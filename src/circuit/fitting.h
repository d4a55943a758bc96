// Gradients and gradient-descent fitting on a ProbGradient circuit.
//
// Under ProbGradient a target's value holds its probability in lane 0 and, in lane k + 1, its
// derivative with respect to leaf k. These helpers unpack such values by leaf name and move leaf
// probabilities by one clamped gradient step. The records by name are in
// circuit/named_gradients.h.
//
//   Result<GradientResult> g = gradient_update(circuit, /*full=*/true);
//   Status s = fit_leaf_probabilities(circuit, {{"rain", 0.5}}, 0.1, 1.0, std::nullopt, now);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "circuit/leaf.h"
#include "circuit/named_gradients.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "common/error.h"

namespace quorl {

// collect_gradients unpacks target values by the names of `leafs`. A value whose lane count is
// not the number of leaves + 1 (a leaf added after the targets were built) is left out.
GradientResult collect_gradients(const TargetValues& values, const std::vector<Leaf<ProbGradient>>& leafs);

// gradient_update evaluates the marked nodes (every node when `full`) and unpacks the targets.
Result<GradientResult> gradient_update(ReactiveCircuit<ProbGradient>& circuit, bool full);

// FitStep is the new probability of one leaf.
struct FitStep {
  std::uint32_t leaf;
  double probability;
};

// gradient_step returns p - (lr * loss) * g clamped to [0, 1]; a NaN stays NaN.
double gradient_step(double p, double g, double lr, double loss);

// fit_steps computes, from the stored values and in leaf order, the step of every leaf that has
// a gradient and, when `atoms` is given, whose name is one of them.
std::vector<FitStep> fit_steps(const std::vector<Leaf<ProbGradient>>& leafs, const LeafGradients& gradients, double lr,
                               double loss, const std::optional<std::vector<std::string>>& atoms);

// fit_leaf_probabilities computes every step first, then writes each as `value_size` lanes
// holding the new probability at `timestamp`. Every leaf moves by its own gradient (a twin is a
// leaf of its own here). A step is written whatever its size; only a leaf whose value stays
// equal does not change. Nothing is evaluated.
Status fit_leaf_probabilities(ReactiveCircuit<ProbGradient>& circuit, const LeafGradients& gradients, double lr,
                              double loss, const std::optional<std::vector<std::string>>& atoms, double timestamp);

}  // namespace quorl
