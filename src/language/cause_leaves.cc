/*
 * Builds the cause leaf pairs of probabilistic rules. Rules with variable-free heads get their
 * pairs straight from the rules (setup_rule_leaves). Rules with variable heads become
 * CauseTemplates keyed by cause name, and setup_grounded_cause_leaves matches each distinct solved
 * atom against them. Both routes add leaves through add_cause_pair and file each name in its
 * parameter group via group_names.
 */
#include "language/cause_leaves.h"

#include <optional>

#include "language/names.h"

namespace quorl {

CauseTemplates::CauseTemplates(const std::vector<Rule>& rules) {
  const std::vector<std::optional<RuleCause>> causes = rule_causes(rules);
  for (std::size_t k = 0; k < rules.size(); ++k) {
    // Only rules with variable heads become templates; setup_rule_leaves takes the rest, so no
    // rule gets pairs both ways.
    if (!causes[k] || !contains_variables(rules[k].head)) continue;
    // The stored index is the size before push_back, which is the position of the entry pushed
    // next.
    by_name_.emplace(causes[k]->name, templates_.size());
    templates_.push_back({causes[k]->name, atom_arity(rules[k].head), *rules[k].probability, causes[k]->group});
  }
}

const CauseTemplate* CauseTemplates::match(std::string_view atom) const {
  // No template name holds a '(', so the atom's text before its first '(' must be the name.
  const auto found = by_name_.find(atom_predicate(atom));
  if (found == by_name_.end()) return nullptr;
  const CauseTemplate& cause = templates_[found->second];
  // A shared predicate is not enough: f(a) and f(a,b) differ in arity, and only the matching arity
  // counts.
  return atom_arity(atom) == cause.arity ? &cause : nullptr;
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
  const std::vector<std::optional<RuleCause>> causes = rule_causes(runtime.rules);
  for (std::size_t k = 0; k < runtime.rules.size(); ++k) {
    const Rule& rule = runtime.rules[k];
    if (!causes[k] || contains_variables(rule.head)) continue;
    add_cause_pair(runtime, causes[k]->name, *rule.probability);
    group_names(runtime.parameter_groups, causes[k]->group).push_back(causes[k]->name);
  }
}

template <class S>
void setup_grounded_cause_leaves(Quorl<S>& runtime, const CauseTemplates& templates, const SolvedModels& solved) {
  if (templates.empty()) return;
  // Indexed by atom number, so an atom mentioned in many models still gets only one pair.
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
// The templates are defined here, so each semiring's instances must be emitted in this file.
QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_CAUSE_LEAVES)
#undef QUORL_INSTANTIATE_CAUSE_LEAVES

}  // namespace quorl
