// Solving an answer-set program with clingo and reading its stable models.
//
// Every stable model is read as the chosen atoms true in it, in the solver's atom order, followed
// by the chosen atoms false in it, in the same order. Which atoms are read is chosen once, after
// grounding: the caller's filter sees each ground atom's text as the solver writes it. Under the
// verbose flag each whole model is printed on standard output as the solver lists it.
//
//   Result<SolvedModels> solved = solve_asp(program, false, [](std::string_view) { return true; },
//                                           RepeatedChoices::kRefused);
//   for (const SolvedModel& model : solved->models) { ... solved->atoms[literal.atom] ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.h"
#include "common/error.h"
#include "language/asp.h"

namespace quorl {

// One literal of a model: the index of a chosen atom in SolvedModels::atoms, its polarity, and
// whether the model's clause weighs it. The false literal of a guarded cause
// (AspProgram::guarded_causes) in a model where its guard does not hold is not weighed: the cause
// was not free there.
struct ModelLiteral {
  std::uint32_t atom;
  bool negated;
  bool in_clause = true;
  friend bool operator==(const ModelLiteral&, const ModelLiteral&) = default;
};
using SolvedModel = std::vector<ModelLiteral>;

// SolvedModels: the chosen atoms (the solver's text of each, e.g. f(a,b)) in the solver's atom
// order, and every stable model in the order the solver yields them, each holding every chosen
// atom, true or false. Hidden guard and link atoms are never chosen.
struct SolvedModels {
  std::vector<std::string> atoms;
  std::vector<SolvedModel> models;
  // Set when the enumeration stopped at its ModelLimit, or when memory ran out while a model was
  // searched for or read: the number of models read by then. `models` is empty: they are freed.
  std::optional<std::size_t> stopped_after = std::nullopt;
};

// AtomFilter: whether a ground atom, by its solver text, is read in the models.
using AtomFilter = std::function<bool(std::string_view atom)>;

// ModelLimit: given the number of chosen atoms and the stable models read so far, how many may be
// read at most, as far as is known then. It is asked once the atoms are chosen, with none read,
// and again each time the enumeration has read as many as it allowed and finds one more; an answer
// no greater than the models read ends the enumeration there.
using ModelLimit = std::function<std::size_t(std::size_t chosen_atoms, std::size_t models_read)>;

// RepeatedChoices: what becomes of a program that is not stratified. kRefused: when its ground
// rules loop through "not", it is refused before solving, since an assignment of its free atoms
// may then have no stable model or several; and two stable models with the same chosen literals,
// which the filter then sees only when it leaves a free atom out, are refused too. kKept: the
// program is solved as it is, and such models are kept.
enum class RepeatedChoices { kRefused, kKept };

// solve_asp grounds and solves the program, enumerating every stable model. With `verbose`,
// each model is printed as "Found stable model: [...]" (true atoms, then "-" and the false
// atoms, hidden guard and link atoms left out) before anything is removed. A refused loop through
// "not" is an error naming the loop's atoms in loop order: "Negation that is not stratified: a
// loop through 'not' joins the atoms a, b, so ..."; a refused repeated choice is an error naming
// the atoms that differ between two stable models of that choice. A failed solver step stops with
// its fixed text, ": " and the solver's own description (its error code name and message), and
// one that clingo fails for want of memory throws std::bad_alloc; a grounding that runs out of
// memory is an error of kind kOutOfMemory naming the predicate whose ground atoms the solver held
// most of and the rule statement that derives them (grounding_out_of_memory); a grounding error
// about the lines of a rule names the rule statement (AspProgram::rule_lines) and never the
// hidden guard rules. A grounding that fails only on unsafe variables of rule
// statements, a mistake of the model, is an error of kind kRuntime instead, one line per rule:
// "line 1: unsafe variables in the rule \"h(X) if not r(X).\": X". A body of more than kChainLink
// literals is grounded as a chain of short rules (body_chains), and one too large for that is an
// error naming its rule statement. Nothing of the solver survives the call. The solver runs in a
// SolverSection: a fork waits for it, and in a child forked while it stayed open the call is an
// error of kind kRuntime, kInheritedSolverMessage. Once `cancel` is set, the result is
// Error::cancelled(): the search is interrupted, and so is the search for a loop through "not";
// grounding, which clingo cannot interrupt, stops at the next ground rule it hands over for that
// search, and the solver's preparation of the ground program runs to its end. A long loop through
// "not" is named by a few of its atoms and their count (loop_atoms_text).
// `limit`, when given, is asked as ModelLimit says; the enumeration stops when one more model than
// it allows is found, or when the search, the reading of a model or the limit runs out of memory,
// and the result then holds the chosen atoms and SolvedModels::stopped_after, no models and no
// refusal of repeats.
Result<SolvedModels> solve_asp(const AspProgram& program, bool verbose, const AtomFilter& chosen,
                               RepeatedChoices repeated, const Cancellation& cancel = Cancellation(),
                               const ModelLimit& limit = nullptr);

// strip_negation removes one leading "-": "-a" gives "a", "a" gives "a", "--a" gives "-a".
std::string strip_negation(std::string_view literal);
// negate_literal adds a leading "-", or removes the one there is.
std::string negate_literal(std::string_view atom);

}  // namespace quorl
