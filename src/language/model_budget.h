// The memory that a compile may give its stable models. Every stable model becomes a row of the
// circuit, and their number doubles with every free choice of the program, so that a model of a
// few dozen sources and rule causes has more rows than any memory holds. The compile stops before
// the models, with what it makes of them afterwards, would take more than the memory left to the
// process when it started enumerating; the refusal says why and what counts. That memory is read
// only once the models could come near it: a small compile reads no file.
//
//   ModelBudgetLimit budget;                            // the enumeration's ModelLimit
//   std::size_t most = budget.models_allowed(atoms.size(), read);
//   return outgrown_memory(MemoryStop::kReading, read, budget.budget(), count_choices(...));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/memory_headroom.h"
#include "language/asp.h"
#include "language/cause_leaves.h"
#include "language/concepts.h"
#include "language/parameter_groups.h"

namespace quorl {

// bytes_per_model is the most memory that one stable model of `literals` chosen atoms takes at
// the compile's peak, while the target's node takes the rows: what it held as it was read
// (bytes_per_read_model), which the allocator keeps once it is freed; its clause; and its row of
// the node, which takes up to three times its size while the node's one array grows.
std::size_t bytes_per_model(std::size_t literals);

// bytes_per_read_model is what one stable model of `literals` chosen atoms holds from its reading
// to the end of the enumeration: its literals and twice its place in the list of models, which
// grows by doubling.
std::size_t bytes_per_read_model(std::size_t literals);

// ModelBudget: the bytes that the stable models may take, and what bounds them.
struct ModelBudget {
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  MemoryBound bound = MemoryBound::kNone;

  // models is how many stable models of `literals` chosen atoms fit.
  std::size_t models(std::size_t literals) const { return bytes / bytes_per_model(literals); }
  friend bool operator==(const ModelBudget&, const ModelBudget&) = default;
};

// model_budget is the memory headroom `room` less a sixteenth of it, left to the rest of the
// process, its other threads, and the solver's own memory.
ModelBudget model_budget(const MemoryHeadroom& room);

// The memory of stable models, counted by bytes_per_model, below which a compile does not read
// its budget: about what each measure of the headroom moves by between two reads with nothing of
// the compile between them (the heap grows the mapped size in steps of 128 KiB and more, a control
// group charges its usage in batches per processor, MemAvailable follows the whole system). A
// budget smaller than this stops the enumeration at the floor rather than before it.
inline constexpr std::size_t kModelBudgetFloor = std::size_t{1} << 20;

// ModelBudgetLimit: the ModelLimit of a compile, which reads the memory headroom once, when the
// stable models read reach kModelBudgetFloor. Its limit is the one that the headroom when the
// enumeration began would set: the headroom read then is taken to have shrunk by what the models
// read hold (bytes_per_read_model each), which is added back.
class ModelBudgetLimit {
 public:
  using HeadroomReader = std::function<MemoryHeadroom()>;
  explicit ModelBudgetLimit(HeadroomReader headroom = memory_headroom) : headroom_(std::move(headroom)) {}

  // models_allowed is the ModelLimit: before the floor, the models of `chosen_atoms` atoms that
  // reach it, read without looking; from there, the models that the budget holds.
  std::size_t models_allowed(std::size_t chosen_atoms, std::size_t models_read);

  // budget is the budget read by models_allowed, or, when it read none, the one the headroom
  // leaves now.
  ModelBudget budget() const;

 private:
  HeadroomReader headroom_;
  std::optional<ModelBudget> budget_;
};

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
