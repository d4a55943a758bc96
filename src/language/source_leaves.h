// The leaves of a model's sources and the receiving threads that feed them, made while a model
// compiles: a leaf and its negated twin per probability or boolean source, fed from its topic;
// a pair per distinct comparison of a density or number source, fed from a channel named after
// the comparison, with the writer targets that reach it; one leaf per category of a categorical
// source, fed by one reader on its topic.
//
//   QUORL_TRY(setup_source_leaves(runtime, source));   // "rain", "-rain", listener on /s/rain
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "language/concepts.h"
#include "language/quorl.h"

namespace quorl {

// source_comparisons lists the distinct comparisons of `rules` that concern the source atom
// `atom`, keyed by name in order of first appearance: a comparison with variables grounded
// against the atom, or one without variables whose atom is `atom` but for white space.
std::vector<Comparison> source_comparisons(const std::vector<Rule>& rules, std::string_view atom);

// setup_source_leaves adds the leaves and listeners of one source, and for a density or number
// source replaces the writer targets of its atom. Leaves of the atom start at 0.0, twins at 1.0;
// comparison pairs have one lane, the others the runtime's lane count. A listener thread the
// system refuses is a stop (ErrorKind::kStop), handed back.
template <class S>
Status setup_source_leaves(Quorl<S>& runtime, const Source& source);

// setup_categorical_readers adds one leaf per category, at 0.0 and without twin, and starts the
// reader that spreads the topic's messages over them. A reader thread the system refuses is a
// stop (ErrorKind::kStop), handed back.
template <class S>
Status setup_categorical_readers(Quorl<S>& runtime, const CategoricalSource& source);

}  // namespace quorl
