// Checks of a parsed model that the compile driver runs before it makes any leaf or thread. Each
// refusal names the statements' lines:
// - a source or a category with a variable;
// - an atom declared as a source (or category) twice, and two sources on one topic;
// - a target with a variable;
// - two atoms whose generated names coincide, and a model atom that is itself a generated name.
//
//   QUORL_TRY(check_model(statements));   // temp(a_b) > 5 and temp(a,b) > 5: refused
#pragma once

#include "common/error.h"
#include "language/concepts.h"

namespace quorl {

// check_source_variables refuses the first source or category, in line order, whose atom has a
// variable: a source feeds one ground atom. "line 1: the source 'smoke(R)' has a variable; declare
// one source per ground atom" (a category is named alone, as the source 'w(X)').
Status check_source_variables(const ModelStatements& model);

// check_sources refuses an atom declared twice among the source atoms and the categories (as the
// solver reads atoms, blanks aside): "Atom 'a' is declared as a source twice (lines 1 and 3);
// declare it once"; and two sources of any kind, categorical ones included, on one topic:
// "Sources 'a' (line 1) and 'b' (line 3) both read the topic '/s'; give each source its own
// topic". A categorical source is named by its categories in braces.
Status check_sources(const ModelStatements& model);

// check_targets refuses a target statement whose atom has a variable: "line 2: the target
// 'f(X)' has a variable; a target is one ground atom".
Status check_targets(const ModelStatements& model);

// check_generated_names refuses two atoms that differ beyond white space and get the same
// generated leaf or channel name (comparisons without variables in rule bodies, and those
// grounded against density and number sources), and an atom of the model (a rule head, a body
// atom, a source, a category, a target) whose name and arity are those of a generated atom: a
// comparison, a rule's cause, or a hidden atom of the program. The error names both atoms, their
// lines and the name: "Atoms 'f' (line 1) and 'f_cause_0' (line 2) both get the generated name
// 'f_cause_0'; rename one of them". An atom named as the program's hidden atoms (quorl__guard,
// quorl__observed) is refused whatever its arity. (Causes never collide with each other:
// rule_causes numbers them apart.)
Status check_generated_names(const ModelStatements& model);

// check_model runs the checks above in this order; every error is of kind kRuntime.
Status check_model(const ModelStatements& model);

}  // namespace quorl
