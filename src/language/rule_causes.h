// The cause atom and the parameter group of every probabilistic rule, decided in one place for
// the answer-set program and the cause leaves, so that the two always agree.
//
// A rule's number n counts the probabilistic rules of its head text before it, from 0. A head
// without variables gives the cause name of the whole head, a head with variables that of its
// predicate (the cause atom takes the head's arguments); the group is "{predicate}#{n}". Two
// rules never share a cause: where a rule's name is one an earlier rule took, the rule takes the
// next number whose name no rule has, for its name and its group. Causes of heads with and
// without variables are apart: those are atoms of different arities.
//
//   rule_causes(parse_statements("f(X) <- P(0.7) if n(X). f(Y) <- P(0.4) if n(Y).")->rules)
//   // {f_cause_0, f#0}, {f_cause_1, f#1}: the atoms f_cause_0(X) and f_cause_1(Y)
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "language/concepts.h"

namespace quorl {

// parameter_group_key is "{predicate}#{n}": the head up to its first '(' as written, and n.
std::string parameter_group_key(std::string_view head, std::size_t n);

// RuleCause: the cause name of one probabilistic rule (a whole atom for a head without
// variables, the predicate of the cause atom otherwise) and its parameter-group key.
struct RuleCause {
  std::string name;
  std::string group;
  friend bool operator==(const RuleCause&, const RuleCause&) = default;
};

// rule_causes gives the cause of every rule, in rule order, and none for a rule without
// probability.
std::vector<std::optional<RuleCause>> rule_causes(std::span<const Rule> rules);

}  // namespace quorl
