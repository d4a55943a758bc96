// Gradients by leaf name under ProbGradient: what a gradient update gives per target
// (GradientResult) and what a fitting step takes (LeafGradients). A header of its own, so that
// what only reads or writes them (the Python layer's converters and results) need not include
// the whole circuit.
//
//   GradientResult result{{"/alarm", {0.3, {{"rain", 0.5}}}}};   // P(/alarm) and dP/drain
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/hash.h"

namespace quorl {

// TargetGradients is one target's probability and its gradient by leaf name, in the order of
// the leaves that first carry each name; a repeated name holds the later leaf's gradient.
struct TargetGradients {
  double probability;
  std::vector<std::pair<std::string, double>> gradients;
};

// GradientResult maps each recomputed target token to its gradients.
using GradientResult = HashMap<std::string, TargetGradients>;

// LeafGradients maps leaf names to the gradient of the loss.
using LeafGradients = HashMap<std::string, double>;

}  // namespace quorl
