// The compile driver: a model text becomes a running runtime for one semiring: leaves and
// receiving threads for its sources, comparisons and categories, cause leaves for its
// probabilistic rules, its answer-set program solved into clauses, and the first target's
// sum-product in the circuit.
//
//   Result<SharedQuorl<LogProb>> runtime = compile_model<LogProb>(model_text, 1, false);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/reactive.h"
#include "common/cancellation.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/mutex.h"
#include "language/asp.h"
#include "language/cause_leaves.h"
#include "language/quorl.h"
#include "language/solve.h"

namespace quorl {

// The refusal of a lane count of zero, an error value: the circuit's own text for it.
inline constexpr const char* kPositiveValueSizeMessage = kValueSizeMessage;

// compile_model compiles `model` with `value_size` lanes; `verbose` prints the trace on standard
// output, with the runtime's warnings after the model text: the dropped text, then the model's
// own (model_warnings). A model that holds a refused statement (read_statements) is refused with the
// first refusal's text, and one that check_model refuses is refused, both before anything is made.
// Under ProbGradient a value_size other than 1 is refused with "ProbGradient does not support
// batching (value_size must be 1, got {})" (ErrorKind::kValue: a bad argument) before anything is
// made; otherwise a value_size of 0 is refused with kPositiveValueSizeMessage (kRuntime). A program
// the solver cannot be given, or a failed solver step, stops with the solver's message; a grounding
// that runs out of memory is refused with an error of kind kOutOfMemory naming what grew
// (grounding_out_of_memory); unsafe variables of a rule, and ground rules that loop through
// negation, are refused with an error (solve_asp). Stable models that, with the clauses and
// circuit rows made of them, would outgrow the memory left when their enumeration starts
// (model_budget) are refused with an error of kind kOutOfMemory that counts them and the model's
// choices (outgrown_memory), and so is an allocation that fails while they are read or built into
// the circuit; one that fails earlier, the lanes of a huge value_size included, is refused with
// kCompileOutOfMemoryMessage. Once `cancel` is set, the
// compile stops within one of its steps (a source, a stable model, a slice of clauses; grounding up
// to its next ground rule) with Error::cancelled(). A failure at any stage drops everything made so
// far: no receiving thread, sender or leaf outlives it.
// `text_warnings`, when given, receives the warnings of the model (its dropped text, then, when
// check_model accepts it, the model's own) as soon as they are known, so that a caller can report
// them when the compile then fails; a compile that succeeds holds them in Quorl::warnings.
template <class S>
Result<SharedQuorl<S>> compile_model(std::string_view model, std::size_t value_size, bool verbose,
                                     const Cancellation& cancel = Cancellation(),
                                     std::vector<std::string>* text_warnings = nullptr);

// LeafIndex maps a leaf name, as canonical_atom writes it, to the index of the first leaf whose
// name has that canonical form.
using LeafIndex = HashMap<std::string, std::size_t>;

// canonical_leaf_index builds the LeafIndex of a map from leaf names to their first index (what
// ChannelManager::build_leaf_index gives).
LeafIndex canonical_leaf_index(const HashMap<std::string, std::size_t>& by_name);

// reach_observed_leaves makes the leaves of every observed atom (AspProgram::observed) stand for
// its choice atom, quorl__observed(a), in place of the atom a itself, which rules may derive too.
void reach_observed_leaves(LeafIndex& index, const std::vector<ObservedAtom>& observed);

// model_atom_filter chooses the atoms that can reach a leaf, the only ones read from the stable
// models: those whose canonical text is a key of `made`, the leaves made before solving, and the
// instances of `templates`, whose leaves are made after solving. The target's atom is read like
// any other where a leaf stands for it (a source, a category), so that the leaf weighs the
// target; a target no leaf stands for holds in every model and is never read. The filter refers
// to `made` and `templates`, which must outlive it.
AtomFilter model_atom_filter(const LeafIndex& made, const CauseTemplates& templates);

// clauses_to_sum_product makes one clause per stable model, in model order: for each literal in
// order that the clause weighs (ModelLiteral::in_clause), the leaf of its atom (true) or of "-"
// and its atom (false), skipped when there is none. A model without such a literal gives an empty
// clause, which stays. Once `cancel` is set it stops early and gives the clauses made so far.
SumProduct clauses_to_sum_product(const SolvedModels& solved, const LeafIndex& index,
                                  const Cancellation& cancel = Cancellation());

// kClauseSlice: the clauses that add_clauses hands to the circuit at once.
inline constexpr std::size_t kClauseSlice = 16384;

// add_clauses gives the clauses, consumed, to the circuit as the sum-product of `topic`, in
// slices of kClauseSlice under one short hold of the circuit lock each: the same rows as one
// ReactiveCircuit::add_products, which also creates the node for no clauses at all. Once
// `cancel` is set it stops between two slices with Error::cancelled().
template <class S>
Status add_clauses(Mutex<ReactiveCircuit<S>>& circuit, SumProduct clauses, const std::string& topic,
                   const Cancellation& cancel = Cancellation());

}  // namespace quorl
