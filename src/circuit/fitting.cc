/*
 * Turns ProbGradient target values into per-leaf gradients by leaf name and moves leaf
 * probabilities by one clamped gradient step. gradient_update evaluates the circuit, then
 * collect_gradients unpacks each target. fit_leaf_probabilities has fit_steps compute every step
 * from the stored values before it writes any of them.
 */
#include "circuit/fitting.h"

#include "common/hash.h"

namespace quorl {

GradientResult collect_gradients(const TargetValues& values, const std::vector<Leaf<ProbGradient>>& leafs) {
  GradientResult result;
  const std::size_t n = leafs.size();
  for (const auto& [token, value] : values) {
    // Lane 0 is the probability and each leaf adds one lane, so three leaves need four lanes.
    if (value.size() != n + 1) continue;
    TargetGradients target{value[0], {}};
    target.gradients.reserve(n);
    // If two leaves share a name, the name keeps its first position and the later leaf's lane
    // wins. For leaves a, b, a the list is (a, value[3]), (b, value[2]).
    HashMap<std::string, std::size_t> position;
    for (std::size_t i = 0; i < n; ++i) {
      auto [slot, inserted] = position.try_emplace(leafs[i].name, target.gradients.size());
      if (inserted) {
        target.gradients.emplace_back(leafs[i].name, value[i + 1]);
      } else {
        target.gradients[slot->second].second = value[i + 1];
      }
    }
    result.insert_or_assign(token, std::move(target));
  }
  return result;
}

Result<GradientResult> gradient_update(ReactiveCircuit<ProbGradient>& circuit, bool full) {
  if (full) circuit.invalidate_all();
  Result<TargetValues> values = circuit.update_invalid();
  QUORL_TRY(values);
  return collect_gradients(*values, circuit.leafs());
}

double gradient_step(double p, double g, double lr, double loss) {
  // With p = 0.5, g = 2, lr = 0.1 and loss = 1, t is 0.3; with g = -10 it is 1.5, which is clamped
  // to 1.
  const double t = p - (lr * loss) * g;
  // Comparisons written so that a NaN passes both unchanged.
  const double m = 0.0 > t ? 0.0 : t;
  return 1.0 < m ? 1.0 : m;
}

std::vector<FitStep> fit_steps(const std::vector<Leaf<ProbGradient>>& leafs, const LeafGradients& gradients, double lr,
                               double loss, const std::optional<std::vector<std::string>>& atoms) {
  std::optional<HashSet<std::string>> chosen;
  if (atoms) chosen.emplace(atoms->begin(), atoms->end());
  std::vector<FitStep> steps;
  for (std::size_t i = 0; i < leafs.size(); ++i) {
    const Leaf<ProbGradient>& leaf = leafs[i];
    if (chosen && !chosen->contains(leaf.name)) continue;
    auto g = gradients.find(leaf.name);
    // A leaf with no lanes is skipped because its probability is read from lane 0.
    if (g == gradients.end() || leaf.value.empty()) continue;
    steps.push_back({static_cast<std::uint32_t>(i), gradient_step(leaf.value[0], g->second, lr, loss)});
  }
  return steps;
}

Status fit_leaf_probabilities(ReactiveCircuit<ProbGradient>& circuit, const LeafGradients& gradients, double lr,
                              double loss, const std::optional<std::vector<std::string>>& atoms, double timestamp) {
  const std::vector<FitStep> steps = fit_steps(circuit.leafs(), gradients, lr, loss, atoms);
  // The first failed write returns at once, and the steps already written stay applied.
  for (const FitStep& step : steps) {
    // Exactly: a step smaller than the observations' tolerance is still a step.
    QUORL_TRY(circuit.apply_leaf_value(step.leaf, Vector::filled(circuit.value_size(), step.probability), timestamp,
                                       ChangeTest::kExact));
  }
  return {};
}

}  // namespace quorl
