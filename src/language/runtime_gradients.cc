#include "language/runtime_gradients.h"

#include <algorithm>
#include <cstdint>

#include "circuit/leaf.h"
#include "common/hash.h"
#include "common/text.h"
#include "common/vector.h"

namespace quorl {
namespace {

// SourceLeaves: the leaves a source names, and whether each has a negated twin ("-" + name):
// the leaves of typed sources and of comparisons do, categories do not.
struct SourceLeaves {
  std::vector<std::string> names;
  bool paired = true;
};

// source_leaves names the leaves of the source that `name` finds (see collect_source_gradients),
// or gives nothing when no source has that name.
std::optional<SourceLeaves> source_leaves(const Quorl<ProbGradient>& runtime, const std::string& name) {
  for (const Source& source : runtime.sources) {
    if (source.atom != name && source.topic != name) continue;
    if (source.dtype != DataType::kDensity && source.dtype != DataType::kNumber) return SourceLeaves{{source.atom}};
    SourceLeaves comparisons;
    if (auto found = runtime.writer_targets.find(source.atom); found != runtime.writer_targets.end()) {
      for (const WriterTarget& target : found->second) comparisons.names.push_back(target.channel);
    }
    return comparisons;
  }
  for (const CategoricalSource& source : runtime.categorical_sources) {
    if (source.topic == name) return SourceLeaves{source.categories, false};
  }
  return std::nullopt;
}

// partial is the gradient of the leaf `name`, where `gradients` holds one. They hold one partial
// per leaf, and a leaf and its twin are two leaves: the derivative by the probability p that the
// two share (the twin holding 1 - p) is the leaf's partial less the twin's.
std::optional<double> partial(const LeafGradients& gradients, const std::string& name) {
  auto found = gradients.find(name);
  if (found == gradients.end()) return std::nullopt;
  return found->second;
}

// PendingStep: the new probability of one cause leaf and its twin, either of which may be absent.
struct PendingStep {
  std::optional<std::uint32_t> leaf;
  std::optional<std::uint32_t> twin;
  double probability;
};

bool chosen(const std::optional<std::vector<std::string>>& parameters, const std::string& key) {
  return !parameters || std::find(parameters->begin(), parameters->end(), key) != parameters->end();
}

// check_group_keys refuses `keys` when any of them names no group: a typo would otherwise leave
// the call without effect, and the known groups of the same call are not stepped either. The
// message names every unknown key once, in the order given, then the keys there are.
Status check_group_keys(const ParameterGroups& groups, const std::vector<std::string>& keys) {
  std::vector<std::string> unknown;
  for (const std::string& key : keys) {
    const bool known = std::ranges::any_of(groups, [&](const ParameterGroup& group) { return group.key == key; });
    if (!known && std::ranges::find(unknown, key) == unknown.end()) unknown.push_back(key);
  }
  if (unknown.empty()) return {};
  std::vector<std::string> known;
  for (const ParameterGroup& group : groups) known.push_back("'" + group.key + "'");
  std::ranges::sort(known);
  for (std::string& key : unknown) key = "'" + key + "'";
  std::string message = unknown.size() == 1 ? "No parameter group " : "No parameter groups ";
  append_joined(message, unknown, ", ");
  message += known.empty() ? "; the model has no parameter groups" : "; the groups are ";
  append_joined(message, known, ", ");
  return Error{ErrorKind::kRuntime, std::move(message)};
}

// pending_steps computes every group's step from the values stored now, in group order.
std::vector<PendingStep> pending_steps(const Quorl<ProbGradient>& runtime, const ReactiveCircuit<ProbGradient>& circuit,
                                       const LeafGradients& gradients, double lr, double loss,
                                       const std::optional<std::vector<std::string>>& parameters) {
  // A name borne by several leaves stands for the last of them.
  HashMap<std::string, std::uint32_t> leaf_of;
  for (std::size_t i = 0; i < circuit.leafs().size(); ++i) {
    leaf_of.insert_or_assign(circuit.leafs()[i].name, static_cast<std::uint32_t>(i));
  }
  auto find_leaf = [&](const std::string& name) -> std::optional<std::uint32_t> {
    auto found = leaf_of.find(name);
    if (found == leaf_of.end()) return std::nullopt;
    return found->second;
  };
  std::vector<PendingStep> steps;
  for (const ParameterGroup& group : runtime.parameter_groups) {
    if (!chosen(parameters, group.key) || group.names.empty()) continue;
    // The derivative by the group's one probability: every cause leaf's partial less its twin's.
    double sum = -0.0;  // a group without gradients takes a zero step
    for (const std::string& name : group.names) {
      if (auto gradient = partial(gradients, name)) sum += *gradient;
      if (auto twin = partial(gradients, "-" + name)) sum -= *twin;
    }
    const std::optional<std::uint32_t> first = find_leaf(group.names.front());
    if (!first || circuit.leafs()[*first].value.empty()) continue;
    const double probability = gradient_step(circuit.leafs()[*first].value[0], sum, lr, loss);
    for (const std::string& name : group.names) {
      steps.push_back({find_leaf(name), find_leaf("-" + name), probability});
    }
  }
  return steps;
}

}  // namespace

std::optional<SourceGradients> collect_source_gradients(const Quorl<ProbGradient>& runtime,
                                                        const LeafGradients& gradients, const std::string& name) {
  const std::optional<SourceLeaves> leaves = source_leaves(runtime, name);
  if (!leaves) return std::nullopt;
  SourceGradients found;
  for (const std::string& leaf : leaves->names) {
    std::optional<double> derivative = partial(gradients, leaf);
    if (!derivative) continue;
    if (auto twin = partial(gradients, "-" + leaf); twin && leaves->paired) *derivative -= *twin;
    found.emplace_back(leaf, *derivative);
  }
  return found;
}

Status apply_parameter_gradients(Quorl<ProbGradient>& runtime, const LeafGradients& gradients, double lr, double loss,
                                 const std::optional<std::vector<std::string>>& parameters, double timestamp) {
  if (parameters) QUORL_TRY(check_group_keys(runtime.parameter_groups, *parameters));
  auto circuit = runtime.channel_manager.reactive_circuit->lock();
  const std::vector<PendingStep> steps = pending_steps(runtime, *circuit, gradients, lr, loss, parameters);
  const std::size_t lanes = circuit->value_size();
  for (const PendingStep& step : steps) {
    const Vector probabilities = Vector::filled(lanes, step.probability);
    if (step.leaf && step.twin) {
      auto observation = Observation<ProbGradient>::from_probabilities(probabilities);
      auto complement = Observation<ProbGradient>::from_complement(probabilities);
      QUORL_TRY(circuit->apply_observation_pair(*step.leaf, *step.twin, observation, complement, timestamp,
                                                ChangeTest::kExact));
    } else if (step.leaf) {
      QUORL_TRY(circuit->apply_leaf_value(*step.leaf, probabilities, timestamp, ChangeTest::kExact));
    } else if (step.twin) {
      QUORL_TRY(circuit->apply_leaf_value(*step.twin, Vector::filled(lanes, 1.0 - step.probability), timestamp,
                                          ChangeTest::kExact));
    }
  }
  return {};
}

}  // namespace quorl
