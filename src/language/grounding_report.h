// A failed grounding, or a rule body too large to ground, in the terms of the model that the
// program was written from: a solver message about the lines of a rule statement names that
// statement and its model line, and the hidden guard rules are never named.
//
//   GroundingReport report = grounding_messages(control.messages(), program);
//   if (report.only_unsafe_rules) ...   // "line 1: unsafe variables in the rule \"h(X) if not r(X).\": X"
//   return grounding_out_of_memory(program, grounded, held);   // MemoryError naming what grew
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "language/asp.h"
#include "language/body_chains.h"

namespace quorl {

// oversized_body refuses a rule whose body is too large to ground, naming the rule statement by
// its line and its beginning, since such a statement runs to many thousand bytes.
Error oversized_body(const AspProgram& program, const OversizedBody& body);

// GroundingReport: the messages of a failed grounding, and whether each of them is about unsafe
// variables of a rule statement, a mistake of the model rather than of the program writer.
struct GroundingReport {
  std::vector<std::string> messages;
  bool only_unsafe_rules = false;
};

// grounding_messages puts the solver's messages about a failed grounding in the model's terms.
// The lines after the printed program are the hidden guard rules: a guard rule has the body and
// the variables of a printed choice rule, which draws the same complaint, so its messages are
// left out. Unsafe variables in the lines of a rule statement are reported once per statement, as
// the user wrote it, with its line; every other message stays as the solver wrote it.
GroundingReport grounding_messages(std::span<const std::string> messages, const AspProgram& program);

// GroundAtoms: the ground atoms the solver held when a grounding stopped: how many in all, and
// the predicate (name and arity) it held the most of, with their count. With `guards` they are
// the hidden guard atoms of the cause atoms of that predicate (AspProgram::guard_rules).
struct GroundAtoms {
  std::size_t total = 0;
  std::string predicate;
  std::size_t arity = 0;
  std::size_t count = 0;
  bool guards = false;
};

// grounding_out_of_memory is the refusal, of kind kOutOfMemory, of a grounding that ran out of
// memory. When `held` is known it says how many ground atoms the solver held, how many of them
// its most numerous predicate had, and the first rule statement whose lines of `grounded` (the
// text the solver was given, long bodies chained) derive that predicate, with the count of the
// others; it ends by saying how a rule's ground instances multiply.
Error grounding_out_of_memory(const AspProgram& program, std::string_view grounded,
                              const std::optional<GroundAtoms>& held);

}  // namespace quorl
