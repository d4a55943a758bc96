#include "language/cause_leaves.h"

#include <utility>

#include "language/names.h"

namespace quorl {

std::string parameter_group_key(std::string_view head, std::size_t n) {
  std::string key(atom_predicate(head));
  key += '#';
  key += std::to_string(n);
  return key;
}

CauseTemplates::CauseTemplates(const std::vector<Rule>& rules) {
  HashMap<std::string, std::size_t> rule_counts;
  for (const Rule& rule : rules) {
    if (!rule.probability || !contains_variables(rule.head)) continue;
    std::size_t& n = rule_counts[rule.head];
    CauseTemplate entry{predicate_cause_name(rule.head, n), *rule.probability, parameter_group_key(rule.head, n)};
    ++n;
    const auto [found, inserted] = by_name_.try_emplace(entry.name, templates_.size());
    if (inserted) {
      templates_.push_back(std::move(entry));
    } else {
      templates_[found->second] = std::move(entry);
    }
  }
}

const CauseTemplate* CauseTemplates::match(std::string_view atom) const {
  // No template name holds a '(', so the atom's text before its first '(' must be the name.
  const auto found = by_name_.find(atom_predicate(atom));
  return found == by_name_.end() ? nullptr : &templates_[found->second];
}

template <class S>
void add_cause_pair(Quorl<S>& runtime, const std::string& name, double probability) {
  // The pair is made in the semiring's form and handed to the circuit as probabilities again,
  // so that the twin holds the semiring's own complement.
  auto pair = Leaf<S>::pair(name, Vector::filled(runtime.value_size, probability));
  if (!pair) panic(pair.error().message);
  for (Leaf<S>& leaf : pair->second) {
    runtime.channel_manager.add_named_leaf(leaf.name, S::to_probability(leaf.value));
  }
}

template <class S>
void setup_rule_leaves(Quorl<S>& runtime) {
  HashMap<std::string, std::size_t> rule_counts;
  for (const Rule& rule : runtime.rules) {
    if (!rule.probability || contains_variables(rule.head)) continue;
    std::size_t& n = rule_counts[rule.head];
    const std::string cause = cause_name(rule.head, n);
    add_cause_pair(runtime, cause, *rule.probability);
    group_names(runtime.parameter_groups, parameter_group_key(rule.head, n)).push_back(cause);
    ++n;
  }
}

template <class S>
void setup_grounded_cause_leaves(Quorl<S>& runtime, const CauseTemplates& templates, const SolvedModels& solved) {
  if (templates.empty()) return;
  std::vector<bool> grounded(solved.atoms.size(), false);
  for (const SolvedModel& model : solved.models) {
    for (const ModelLiteral& literal : model) {
      if (grounded[literal.atom]) continue;
      grounded[literal.atom] = true;
      const std::string& atom = solved.atoms[literal.atom];
      const CauseTemplate* cause = templates.match(atom);
      if (cause == nullptr) continue;
      add_cause_pair(runtime, atom, cause->probability);
      group_names(runtime.parameter_groups, cause->group).push_back(atom);
    }
  }
}

#define QUORL_INSTANTIATE_CAUSE_LEAVES(S)                                 \
  template void add_cause_pair<S>(Quorl<S>&, const std::string&, double); \
  template void setup_rule_leaves<S>(Quorl<S>&);                          \
  template void setup_grounded_cause_leaves<S>(Quorl<S>&, const CauseTemplates&, const SolvedModels&);
QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_CAUSE_LEAVES)
#undef QUORL_INSTANTIATE_CAUSE_LEAVES

}  // namespace quorl
