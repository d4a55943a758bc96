// The cause leaves of a model's probabilistic rules and their parameter groups.
//
// A probabilistic rule's cause atom is a free choice of the answer-set program; the circuit
// weighs it with a leaf holding the rule's probability and a twin holding the complement. A rule
// whose head has no variables has one cause, named from the model text alone; a rule whose head
// has variables has a cause template, and each ground instance of it that the stable models
// mention gets its own pair. Every cause name is also filed in the parameter group
// "{head predicate}#{n}", n being the rule's number among the probabilistic rules of its head text
// (rule_causes gives names and groups).
//
//   setup_rule_leaves(runtime);                      // alarm_cause_0, -alarm_cause_0, ...
//   CauseTemplates templates(runtime.rules);
//   setup_grounded_cause_leaves(runtime, templates, solved);   // fire_cause_0(kitchen), ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "language/concepts.h"
#include "language/quorl.h"
#include "language/rule_causes.h"
#include "language/solve.h"

namespace quorl {

// CauseTemplate: the cause of a probabilistic rule whose head has variables, by its predicate
// cause name (e.g. fire_cause_0) and the number of the head's arguments, with the probability and
// group its groundings get.
struct CauseTemplate {
  std::string name;
  std::size_t arity;
  double probability;
  std::string group;
};

// CauseTemplates: the templates of a model's rules, each rule with a name of its own
// (rule_causes).
class CauseTemplates {
 public:
  explicit CauseTemplates(const std::vector<Rule>& rules);

  bool empty() const { return templates_.empty(); }
  // match gives the template of which `atom` is an instance: the atom has the template's name and
  // as many arguments (f() is written f by the solver: no arguments); nullptr for any other atom.
  const CauseTemplate* match(std::string_view atom) const;

 private:
  std::vector<CauseTemplate> templates_;
  HashMap<std::string, std::size_t> by_name_;
};

// add_cause_pair adds the cause leaf `name` holding `probability` on every lane of the runtime
// and its twin "-name" holding the semiring's complement.
template <class S>
void add_cause_pair(Quorl<S>& runtime, const std::string& name, double probability);

// setup_rule_leaves adds the cause pairs of the probabilistic rules whose heads have no
// variables, in rule order, and files each cause name in its group.
template <class S>
void setup_rule_leaves(Quorl<S>& runtime);

// setup_grounded_cause_leaves adds a cause pair for every instance of a template among the atoms
// of the stable models, true or false, in the order first met (model by model, literal by
// literal), once per atom, and files each in its template's group.
template <class S>
void setup_grounded_cause_leaves(Quorl<S>& runtime, const CauseTemplates& templates, const SolvedModels& solved);

}  // namespace quorl
