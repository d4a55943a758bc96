// The answer-set program of a compiled model: free choices for every atom the circuit weighs
// (observed atoms, comparison atoms, categories, rule causes), the model's rules, and one
// constraint that demands the first target.
//
//   Result<AspProgram> program = build_asp_program({rules, sources, categorical_sources, target, writer_targets});
//   // program.text: "{burglary}.\n{alarm_cause_0}.\nalarm :- alarm_cause_0, burglary.\n..."
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "channels/fan_out.h"
#include "common/error.h"
#include "common/hash.h"
#include "language/concepts.h"

namespace quorl {

// kGuardPredicate names the hidden atoms that record where a guarded cause choice is free:
// quorl__guard(C) holds in a model exactly when the guard of the cause atom C holds. No
// generated or user atom can have this predicate.
inline constexpr std::string_view kGuardPredicate = "quorl__guard";

// kObservedPredicate wraps the atom of a source or a category that a rule head may also derive:
// the choice is made on quorl__observed(a), and "a :- quorl__observed(a)." adds it to the rules'
// own ways for a to hold, so that the observation and the rules are independent causes of a. No
// generated or user atom can have this predicate.
inline constexpr std::string_view kObservedPredicate = "quorl__observed";

// ObservedAtom: a source atom or category (`atom`, as the model wrote it) whose choice is made on
// `choice`, quorl__observed(atom): the leaf of `atom` stands for `choice` in the models, and the
// atom itself is derived like any rule head.
struct ObservedAtom {
  std::string atom;
  std::string choice;
  friend bool operator==(const ObservedAtom&, const ObservedAtom&) = default;
};

// CauseSignature: a cause template as the solver tells atoms apart, by predicate and arity,
// e.g. fire_cause_0/1 for fire_cause_0(X).
struct CauseSignature {
  std::string name;
  std::size_t arity;
  friend bool operator==(const CauseSignature&, const CauseSignature&) = default;
};

// RuleLines: the `count` lines of AspProgram::text from line `first` (counted from 1) that were
// written from one rule statement, and that statement as the model wrote it (Rule::text) with its
// model line (Rule::line, 0 when unknown), so that the solver's complaints about those lines can
// name the rule the user wrote.
struct RuleLines {
  std::size_t first;
  std::size_t count;
  std::string statement;
  std::size_t line = 0;
};

// AspProgram: the program text as the verbose trace prints it and the solver reads it, and the
// hidden rules added to the same part after it, never printed: for every guarded cause choice
// "{c(X)} :- g." the rule "quorl__guard(c(X)) :- g.". `guarded_causes` lists the templates of the
// causes that have a guard, in program order, without repeats; `rule_lines` the lines of each
// rule statement, in line order; `observed` the source atoms and categories whose choice is made
// on an atom of its own, in program order.
struct AspProgram {
  std::string text;
  std::string guard_rules;
  std::vector<CauseSignature> guarded_causes;
  std::vector<RuleLines> rule_lines;
  std::vector<ObservedAtom> observed;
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

// write_asp_program writes the program, whether or not the solver can be given it.
AspProgram write_asp_program(const ProgramInputs& inputs);

// check_asp_program refuses a program the solver cannot be given: every category must be one atom
// by the model grammar, and no text may hold a NUL byte; otherwise the result is an error "Failed
// to add ASP to Clingo.: <what>" that names the category.
Status check_asp_program(const AspProgram& program, const ProgramInputs& inputs);

// build_asp_program writes the program and checks it.
Result<AspProgram> build_asp_program(const ProgramInputs& inputs);

}  // namespace quorl
