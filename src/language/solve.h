// Solving an answer-set program with clingo and reading its stable models.
//
// Every stable model is read as the chosen atoms true in it, in the solver's atom order, followed
// by the chosen atoms false in it, in the same order. Which atoms are read is chosen once, after
// grounding: the caller's filter sees each ground atom's text as the solver writes it. Under the
// verbose flag each whole model is printed on standard output as the solver lists it.
//
//   SolvedModels solved = solve_asp(program, false, [](std::string_view atom) { return true; });
//   for (const SolvedModel& model : solved.models) { ... solved.atoms[literal.atom] ... }
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "language/asp.h"

namespace quorl {

// One literal of a model: the index of a chosen atom in SolvedModels::atoms, and its polarity.
struct ModelLiteral {
  std::uint32_t atom;
  bool negated;
  friend bool operator==(const ModelLiteral&, const ModelLiteral&) = default;
};
using SolvedModel = std::vector<ModelLiteral>;

// SolvedModels: the chosen atoms (the solver's text of each, e.g. f(a,b)) in the solver's atom
// order, and every stable model in the order the solver yields them. A false atom of a guarded
// cause (AspProgram::guarded_causes) is left out of a model whose guard does not hold there: the
// cause was not free in that model. Hidden guard atoms are never chosen.
struct SolvedModels {
  std::vector<std::string> atoms;
  std::vector<SolvedModel> models;
};

// AtomFilter: whether a ground atom, by its solver text, is read in the models.
using AtomFilter = std::function<bool(std::string_view atom)>;

// solve_asp grounds and solves the program, enumerating every stable model. With `verbose`,
// each model is printed as "Found stable model: [...]" (true atoms, then "-" and the false
// atoms, hidden guard atoms left out) before anything is removed. A failed solver step stops
// with its fixed text, ": " and the solver's own description (its error code name and message);
// nothing of the solver survives the call.
SolvedModels solve_asp(const AspProgram& program, bool verbose, const AtomFilter& chosen);

// strip_negation removes one leading "-": "-a" gives "a", "a" gives "a", "--a" gives "-a".
std::string strip_negation(std::string_view literal);
// negate_literal adds a leading "-", or removes the one there is.
std::string negate_literal(std::string_view atom);

}  // namespace quorl
