// The statement patterns of the model language: rules, sources, targets and categorical sources,
// each compiled once and shared; and the stricter patterns that every atom and every rule body
// that the statements hold must match in full.
//
//   Result<std::optional<Match>> target = target_regex().search("alarm -> target(\"/alarm\").");
#pragma once

#include <string_view>

#include "language/pattern.h"

namespace quorl {

// The pieces of the statement patterns, as the language defines them.
inline constexpr std::string_view kAtomPattern = R"((?<atom>\w+(\([\w\s,]+\))?))";
inline constexpr std::string_view kProbabilityPattern = R"(P\((?<probability>[01][.]\d+)\))";
inline constexpr std::string_view kBodyPattern = R"((?<body>.+))";
inline constexpr std::string_view kTopicPattern = R"re("(?<topic>(?:\/\w+)+)")re";
inline constexpr std::string_view kDtypePattern = R"((?<dtype>Probability|Density|Number|Boolean))";

// The shared patterns, each compiled on its first use in the process and then shared by every
// thread. The rule, source and target patterns are concatenated from the pieces above.
const Pattern& rule_regex();
const Pattern& source_regex();
const Pattern& target_regex();
const Pattern& categorical_regex();
// probability_call_regex matches "P(" where it does not end a longer word: where a probability
// begins, whether or not the text after it is one.
const Pattern& probability_call_regex();
// source_kind_regex matches the source call at the end of a statement with any word as its kind
// (group kind), blanks allowed around its parts, and a closing brace just before its arrow when
// there is one (group braces): what the source and categorical patterns would read but for the
// kind.
const Pattern& source_kind_regex();

// A solver atom is an atom as the solver reads it: a name, then optionally a parenthesised list of
// arguments separated by commas, with blanks, tabs or carriage returns around them. A name is ASCII
// letters, digits and '_' that begins with a lower-case letter after any underscores; an argument
// is such a name, a variable (an upper-case letter, then letters, digits and '_') or an integer
// without leading zeros. The words of the language, "and", "if" and "not", are neither names nor
// arguments. The atom pattern above takes more (any Unicode word, blanks inside an argument, an
// underscore alone), which the solver cannot read or reads as another thing.

// solver_atom_regex matches a whole text that is one solver atom.
const Pattern& solver_atom_regex();
// body_literal_regex matches one literal of a rule body where the previous match ended (or at the
// start), with the separator after it: a solver atom (group atom), possibly
// preceded by "not" and blanks (group negation) and followed by a comparison operator (group op)
// and a number (group threshold), each between white space; then a comma, the word "and" between
// white space, or the end of the body (group last) with any white space before it. A body is read
// whole when its successive matches end with one in which group last took part.
const Pattern& body_literal_regex();

}  // namespace quorl
