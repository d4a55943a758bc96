// The memory that a compile may give its stable models. Every stable model becomes a row of the
// circuit, and their number doubles with every free choice of the program, so that a model of a
// few dozen sources and rule causes has more rows than any memory holds. The compile reads the
// memory left to the process when it starts enumerating, and stops before the models, with what
// it makes of them afterwards, would take more; the refusal says why and what counts.
//
//   ModelBudget budget = model_budget();
//   std::size_t most = budget.models(atoms.size());   // the stable models that fit
//   return outgrown_memory(MemoryStop::kReading, most, budget, count_choices(...));
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/memory_headroom.h"
#include "language/asp.h"
#include "language/cause_leaves.h"
#include "language/concepts.h"
#include "language/parameter_groups.h"

namespace quorl {

// bytes_per_model is the most memory that one stable model of `literals` chosen atoms takes at
// the compile's peak, while the target's node takes the rows: the model's literals and its place
// in the list of models, which the allocator keeps once they are freed; its clause; and its row
// of the node, which takes up to three times its size while the node's one array grows.
std::size_t bytes_per_model(std::size_t literals);

// ModelBudget: the bytes that the stable models may take, and what bounds them.
struct ModelBudget {
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  MemoryBound bound = MemoryBound::kNone;

  // models is how many stable models of `literals` chosen atoms fit.
  std::size_t models(std::size_t literals) const { return bytes / bytes_per_model(literals); }
};

// model_budget is the memory headroom now (memory_headroom) less a sixteenth of it, left to the
// rest of the process, its other threads, and the solver's own memory.
ModelBudget model_budget();

// ModelChoices: the free choices of a program that multiply its stable models.
struct ModelChoices {
  std::size_t sources = 0;        // source atoms and comparisons
  std::size_t category_sets = 0;  // categorical sources with a category among the atoms
  std::size_t rule_causes = 0;    // cause atoms: each grounding of a probabilistic rule
};

// count_choices sorts the chosen atoms of a solved program (SolvedModels::atoms): a cause is an
// instance of a template or a cause leaf of the ground-headed rules, filed in `groups`; a category
// is one of a categorical source's; every other atom is a source or a comparison. An observed atom
// counts as the atom it stands for.
ModelChoices count_choices(std::span<const std::string> atoms, const std::vector<ObservedAtom>& observed,
                           const CauseTemplates& templates, const ParameterGroups& groups,
                           const std::vector<CategoricalSource>& categorical_sources);

// MemoryStop: where a compile ran out of its memory.
enum class MemoryStop : std::uint8_t {
  kReading,   // the enumeration stopped before the stable models outgrew the budget
  kBuilding,  // an allocation failed while the clauses and the circuit rows were made
};

// outgrown_memory is the refusal, of kind kOutOfMemory, of a compile that stopped after `models`
// stable models: how many, the memory that bounded it, that the number doubles with every source,
// every category set and every rule cause, and how many of each the model has.
Error outgrown_memory(MemoryStop stop, std::size_t models, const ModelBudget& budget, const ModelChoices& choices);

// The refusal of a compile that ran out of memory before it enumerated any stable model.
inline constexpr const char* kCompileOutOfMemoryMessage =
    "The compile ran out of memory before it enumerated the stable models of the model's program: reading the "
    "model, making its leaves, grounding its program and preparing it for the search took more memory than the "
    "process had left";

}  // namespace quorl
