// The sizes follow the layouts the compile uses (solve.h, the circuit's rows) and glibc's
// allocator; measured peaks of noisy-OR compiles stay below them.
#include "language/model_budget.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "circuit/sum_product.h"
#include "common/hash.h"
#include "common/text.h"
#include "language/names.h"
#include "language/solve.h"

namespace quorl {
namespace {

// allocated is what the allocator takes for a block of `bytes`: a header word, rounded up to
// 16 bytes, 32 at least.
constexpr std::size_t allocated(std::size_t bytes) { return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16); }

// Binary megabyte (2^20 bytes); the refusal's sizes are whole multiples of it.
constexpr std::size_t kMegabyte = std::size_t{1} << 20;

// memory_left names the budget's memory in the refusal.
std::string memory_left(const ModelBudget& budget) {
  // Integer division truncates, so 1.9 MiB of budget reads as "1 MB".
  const std::string megabytes = std::to_string(budget.bytes / kMegabyte);
  switch (budget.bound) {
    case MemoryBound::kAddressSpace:
      return concatenate({"the ", megabytes, " MB that the process's address-space limit left to it"});
    case MemoryBound::kAvailable:
      return concatenate({"the ", megabytes, " MB of memory that the system had available"});
    case MemoryBound::kCgroup:
      return concatenate({"the ", megabytes, " MB that the memory limit of the process's control group left to it"});
    case MemoryBound::kNone: break;
  }
  // Reached only for kNone, whose budget has no measured size to print.
  return "the memory left to it";
}

// counted is "1 rule cause" or "no rule causes", the noun given in the singular.
std::string counted(std::size_t count, std::string_view noun) {
  if (count == 1) return concatenate({"1 ", noun});
  // Zero reads "no", any other count keeps its digits: 0 gives "no sources", 3 gives "3 sources".
  return concatenate({count == 0 ? "no" : std::to_string(count), " ", noun, "s"});
}

}  // namespace

std::size_t bytes_per_model(std::size_t literals) {
  // The clause is one uint32 per literal in its own block plus one circuit value; for 10 literals
  // allocated(40) is (40 + 23) / 16 * 16 = 48 bytes.
  const std::size_t clause = allocated(literals * sizeof(std::uint32_t)) + sizeof(SumProduct::value_type);
  // A node row is three uint32 per literal and one more, tripled for the array's growth: 10
  // literals give 3 * 11 * 4 = 132 bytes.
  const std::size_t node_row = 3 * (literals + 1) * sizeof(std::uint32_t);
  return bytes_per_read_model(literals) + clause + node_row;
}

std::size_t bytes_per_read_model(std::size_t literals) {
  return allocated(literals * sizeof(ModelLiteral)) + 2 * sizeof(SolvedModel);
}

ModelBudget model_budget(const MemoryHeadroom& room) {
  // An unmeasured headroom keeps the default budget of the largest size_t, so models() allows
  // nearly any count.
  if (room.bound == MemoryBound::kNone) return ModelBudget{};
  // Keeps fifteen sixteenths: a headroom of 1600 MiB gives a budget of 1500 MiB.
  return ModelBudget{room.bytes - room.bytes / 16, room.bound};
}

std::size_t ModelBudgetLimit::models_allowed(std::size_t chosen_atoms, std::size_t models_read) {
  // The headroom is read at most once; after that the cached budget answers every call.
  if (!budget_) {
    // Models of this size that fit in kModelBudgetFloor; when one model exceeds the floor this is
    // zero, so the first call already reads the headroom.
    const std::size_t below_floor = kModelBudgetFloor / bytes_per_model(chosen_atoms);
    if (models_read < below_floor) return below_floor;
    constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
    MemoryHeadroom room = headroom_();
    if (room.bound != MemoryBound::kNone) {
      const std::size_t each = bytes_per_read_model(chosen_atoms);
      // Saturating product, so a huge count cannot wrap around to a small byte total.
      const std::size_t held = models_read > kMost / each ? kMost : models_read * each;
      // Adds back what the models already read hold, saturating at the largest size_t, so the
      // budget reflects the headroom at the enumeration's start.
      room.bytes = room.bytes > kMost - held ? kMost : room.bytes + held;
    }
    budget_ = model_budget(room);
  }
  return budget_->models(chosen_atoms);
}

// Unlike models_allowed, this does not cache a fresh read.
ModelBudget ModelBudgetLimit::budget() const { return budget_ ? *budget_ : model_budget(headroom_()); }

ModelChoices count_choices(std::span<const std::string> atoms, const std::vector<ObservedAtom>& observed,
                           const CauseTemplates& templates, const ParameterGroups& groups,
                           const std::vector<CategoricalSource>& categorical_sources) {
  HashMap<std::string, std::string> observed_atoms;  // choice atom to the atom it stands for
  for (const ObservedAtom& atom : observed)
    observed_atoms.emplace(canonical_atom(atom.choice), canonical_atom(atom.atom));
  HashSet<std::string> causes;
  for (const ParameterGroup& group : groups) {
    for (const std::string& name : group.names) causes.insert(canonical_atom(name));
  }
  HashMap<std::string, std::size_t> category_sets;  // category to its categorical source
  for (std::size_t set = 0; set < categorical_sources.size(); ++set) {
    for (const std::string& category : categorical_sources[set].categories) {
      // A category listed by two sources stays with the first source that lists it.
      category_sets.emplace(canonical_atom(category), set);
    }
  }
  ModelChoices choices;
  HashSet<std::size_t> sets_met;
  for (const std::string& text : atoms) {
    std::string atom = canonical_atom(text);
    if (const auto found = observed_atoms.find(atom); found != observed_atoms.end()) atom = found->second;
    // Causes are tested before categories, so an atom that is both counts only as a rule cause.
    if (causes.contains(atom) || templates.match(atom) != nullptr) {
      ++choices.rule_causes;
    } else if (const auto set = category_sets.find(atom); set != category_sets.end()) {
      sets_met.insert(set->second);
    } else {
      ++choices.sources;
    }
  }
  // Each categorical source counts once, however many of its categories appear among the atoms.
  choices.category_sets = sets_met.size();
  return choices;
}

Error outgrown_memory(MemoryStop stop, std::size_t models, const ModelBudget& budget, const ModelChoices& choices) {
  std::string message =
      stop == MemoryStop::kReading
          ? concatenate({"The compile stopped after ", std::to_string(models),
                         " stable models: with the clauses and circuit rows made of them, more would outgrow ",
                         memory_left(budget), "."})
          : concatenate({"The compile ran out of memory while it made the clauses and circuit rows of its ",
                         std::to_string(models), " stable models, which outgrew ", memory_left(budget), "."});
  // Both kinds of stop share this tail, which gives the counts that drive the doubling.
  message += concatenate(
      {" Every stable model becomes a row of the circuit, and their number doubles with every source, every "
       "category set (a set of k categories multiplies it by k) and every rule cause (each grounding of a "
       "probabilistic rule); this model's program has ",
       counted(choices.sources, "source"), " (a comparison counts as one), ",
       counted(choices.category_sets, "category set"), " and ", counted(choices.rule_causes, "rule cause"),
       ". Write one model per target, holding only the sources and rules that the target needs."});
  return Error{ErrorKind::kOutOfMemory, std::move(message)};
}

}  // namespace quorl
