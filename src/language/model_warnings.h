// Warnings about a model that compiles but says less than its author likely meant: names that
// nothing defines, a missing or a second target, comparisons that can never hold. The compile is
// the same with or without them; the caller reports them.
//
//   model_warnings(parse_statements("t if brglary. t -> target(\"/t\").").value())
//   // {"line 1: 'brglary' is never defined, so it is always false"}
#pragma once

#include <string>
#include <vector>

#include "language/concepts.h"

namespace quorl {

// model_warnings gives one line per finding, those of statements in line order, then the model's
// own:
// - "line N: 'a' is never defined, so it is always false": an atom of a rule body (comparisons
//   aside) or of the first target that no rule head, fact, source or category has with the same
//   name and number of arguments; once per atom and statement; where a Number or Density source
//   has that name and number of arguments, "line N: 'temp(k)' is a Number source, which only
//   comparisons read, so it is always false";
// - "line N: the comparison 'b > 0.5' is never true: 'b' is a Probability source, and only Number
//   and Density sources are compared", or "...: no Number or Density source feeds 'x'";
// - "line N: only the first target statement is compiled, so the target 'b' on '/b' is ignored";
// - "the model has no target statement, so it computes nothing".
// A model that defines every name it uses, compares only what a Number or Density source feeds,
// and has one target gets none.
std::vector<std::string> model_warnings(const ModelStatements& model);

}  // namespace quorl
