// Gradients of a compiled ProbGradient runtime, read by its statements: the gradients that
// belong to one source, and one gradient-descent step on the probabilities of the model's
// probabilistic rules, shared by every grounding of a rule.
//
// The gradients are those a gradient update reports for one target: leaf name to the partial
// derivative by that leaf alone. A leaf and its negated twin are two leaves there; the
// derivative by the probability p they share (the twin holding 1 - p) is g[x] - g["-x"], and
// that is what both operations use.
//
//   std::optional<SourceGradients> g = collect_source_gradients(runtime, gradients, "/s/burglary");
//   Status s = apply_parameter_gradients(runtime, gradients, 0.1, 1.0, std::nullopt, now);
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "circuit/fitting.h"
#include "circuit/semiring.h"
#include "common/error.h"
#include "language/quorl.h"

namespace quorl {

// SourceGradients: leaf name and gradient, in the order the source names its leaves.
using SourceGradients = std::vector<std::pair<std::string, double>>;

// collect_source_gradients finds the first typed source whose atom or topic is `name`, else the
// first categorical source whose topic is `name`, and gives the derivatives by the probabilities
// of the leaves it names: a probability or boolean source its atom's leaf, a density or number
// source its comparison leaves, a categorical source its categories. For a leaf with a twin that
// is g[x] - g["-x"], the twin's term only where `gradients` holds it; a category has no twin.
// Leaves without a gradient are left out; twins are never named. No source for `name` gives
// nothing. Reads the statements only: the circuit is not locked.
std::optional<SourceGradients> collect_source_gradients(const Quorl<ProbGradient>& runtime,
                                                        const LeafGradients& gradients, const std::string& name);

// apply_parameter_gradients takes one step per parameter group (all groups, or those whose keys
// `parameters` lists): p' = clamp(p - G * (lr * loss)), p the probability of the group's first
// leaf and G the sum over the group's names n of g[n] - g["-n"] (each term where `gradients`
// holds it), written into every leaf of the group and 1 - p' into its twin. Every p is read
// before any step is applied, all under the circuit lock, which this takes. The steps are
// written exactly, however small; a leaf and its twin are decided once for the pair: when
// either differs both change, so the pair keeps summing to 1. Keys in `parameters` that name no
// group are refused (ErrorKind::kRuntime, naming each of them and the groups there are) before
// anything is applied.
Status apply_parameter_gradients(Quorl<ProbGradient>& runtime, const LeafGradients& gradients, double lr, double loss,
                                 const std::optional<std::vector<std::string>>& parameters, double timestamp);

}  // namespace quorl
