// The answer-set program of a compiled model: free choices for every atom the circuit weighs
// (observed atoms, comparison atoms, categories, rule causes), the model's rules, and one
// constraint that demands the first target.
//
//   Result<AspProgram> program = build_asp_program({rules, sources, categorical_sources, target, writer_targets});
//   // program.text: "{burglary}.\n{alarm_cause_0}.\nalarm :- alarm_cause_0, burglary.\n..."
#pragma once

#include <string>
#include <vector>

#include "channels/manager.h"
#include "common/error.h"
#include "common/hash.h"
#include "language/concepts.h"

namespace quorl {

// kGuardPredicate names the hidden atoms that record where a guarded cause choice is free:
// quorl__guard(C) holds in a model exactly when the guard of the cause atom C holds. No
// generated or user atom can have this predicate.
inline constexpr std::string_view kGuardPredicate = "quorl__guard";

// AspProgram: the program text as the verbose trace prints it and the solver reads it, and the
// hidden rules added to the same part after it, never printed: for every guarded cause choice
// "{c(X)} :- g." the rule "quorl__guard(c(X)) :- g.". `guarded_causes` lists the predicate cause
// names (e.g. fire_cause_0) that have a guard, in program order, without repeats.
struct AspProgram {
  std::string text;
  std::string guard_rules;
  std::vector<std::string> guarded_causes;
};

// The text the solver refuses for a category that is not one atom, or a program holding a NUL
// byte, before the program reaches the solver.
inline constexpr const char* kAddProgramFailedMessage = "Failed to add ASP to Clingo.";

// ProgramInputs: what the program is written from, all in statement order; `target` is the
// model's first target.
struct ProgramInputs {
  const std::vector<Rule>& rules;
  const std::vector<Source>& sources;
  const std::vector<CategoricalSource>& categorical_sources;
  const Target& target;
  const HashMap<std::string, std::vector<WriterTarget>>& writer_targets;
};

// build_asp_program writes the program. Every category must be one atom by the model grammar,
// and no text may hold a NUL byte: otherwise the result is an error "Failed to add ASP to
// Clingo.: <what>" that names the category.
Result<AspProgram> build_asp_program(const ProgramInputs& inputs);

}  // namespace quorl
