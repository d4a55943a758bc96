#include "language/compile.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/standard_output.h"
#include "common/text.h"
#include "language/asp.h"
#include "language/concepts.h"
#include "language/gradient_lanes.h"
#include "language/model_budget.h"
#include "language/model_checks.h"
#include "language/model_warnings.h"
#include "language/names.h"
#include "language/source_leaves.h"

namespace quorl {

LeafIndex canonical_leaf_index(const HashMap<std::string, std::size_t>& by_name) {
  LeafIndex index;
  for (const auto& [name, position] : by_name) {
    // Names that differ only in white space share one entry; the least position wins, whatever
    // order the map is walked in.
    const auto [found, inserted] = index.try_emplace(canonical_atom(name), position);
    if (!inserted && position < found->second) found->second = position;
  }
  return index;
}

void reach_observed_leaves(LeafIndex& index, const std::vector<ObservedAtom>& observed) {
  for (const ObservedAtom& atom : observed) {
    for (const std::string_view sign : {"", "-"}) {
      const auto found = index.find(concatenate({sign, canonical_atom(atom.atom)}));
      if (found == index.end()) continue;  // a category has no twin
      const std::size_t leaf = found->second;
      index.erase(found);
      index.insert_or_assign(concatenate({sign, canonical_atom(atom.choice)}), leaf);
    }
  }
}

AtomFilter model_atom_filter(const LeafIndex& made, const CauseTemplates& templates) {
  return [&made, &templates](std::string_view atom) {
    return made.contains(canonical_atom(atom)) || templates.match(atom) != nullptr;
  };
}

SumProduct clauses_to_sum_product(const SolvedModels& solved, const LeafIndex& index, const Cancellation& cancel) {
  // Every atom's two leaves are looked up once, not once per model that mentions it. No leaf
  // has the index kNone: the circuit holds fewer leaves.
  constexpr std::uint32_t kNone = UINT32_MAX;
  const auto lookup = [&](const std::string& name) {
    const auto found = index.find(name);
    return found == index.end() ? kNone : static_cast<std::uint32_t>(found->second);
  };
  std::vector<std::array<std::uint32_t, 2>> leaves;
  leaves.reserve(solved.atoms.size());
  for (const std::string& atom : solved.atoms) {
    std::string name = canonical_atom(atom);
    const std::uint32_t positive = lookup(name);
    name.insert(0, "-");
    leaves.push_back({positive, lookup(name)});
  }
  SumProduct clauses;
  clauses.reserve(solved.models.size());
  for (const SolvedModel& model : solved.models) {
    if (cancel.cancelled()) break;
    std::vector<std::uint32_t>& clause = clauses.emplace_back();
    clause.reserve(model.size());
    for (const ModelLiteral& literal : model) {
      if (!literal.in_clause) continue;
      const std::uint32_t leaf = leaves[literal.atom][literal.negated ? 1 : 0];
      if (leaf != kNone) clause.push_back(leaf);
    }
  }
  return clauses;
}

template <class S>
Status add_clauses(Mutex<ReactiveCircuit<S>>& circuit, SumProduct clauses, const std::string& topic,
                   const Cancellation& cancel) {
  SumProduct slice;
  std::size_t at = 0;
  do {  // at least once: no clauses still make the target's node
    if (cancel.cancelled()) return Error::cancelled();
    const std::size_t end = std::min(clauses.size(), at + kClauseSlice);
    slice.assign(std::make_move_iterator(clauses.begin() + static_cast<std::ptrdiff_t>(at)),
                 std::make_move_iterator(clauses.begin() + static_cast<std::ptrdiff_t>(end)));
    QUORL_TRY(circuit.lock()->add_products(slice, topic));
    at = end;
  } while (at < clauses.size());
  return {};
}

namespace {

// unless_cancelled is the error of a cancelled compile, checked between its steps.
Status unless_cancelled(const Cancellation& cancel) {
  if (cancel.cancelled()) return Error::cancelled();
  return {};
}

template <class S>
std::size_t leaf_count(Quorl<S>& runtime) {
  return runtime.channel_manager.reactive_circuit->lock()->leafs().size();
}

// compile_into fills the new runtime `runtime` from the model, stage by stage.
template <class S>
Status compile_into(Quorl<S>& runtime, std::string_view model, std::size_t value_size, bool verbose,
                    const Cancellation& cancel, std::vector<std::string>* text_warnings) {
  ModelStatements parsed = read_statements(model);
  for (const DroppedText& dropped : parsed.dropped) runtime.warnings.push_back(dropped_text_message(dropped));
  // A refusal of the model checks names its lines and needs no more words; the model's own
  // warnings are gathered for a model that passes them, before the solver's refusals, which they
  // often explain.
  const Status accepted =
      parsed.refusals.empty() ? check_model(parsed) : Status(Error{ErrorKind::kRuntime, parsed.refusals.front()});
  if (accepted) {
    for (std::string& warning : model_warnings(parsed)) runtime.warnings.push_back(std::move(warning));
  }
  if (text_warnings != nullptr) *text_warnings = runtime.warnings;
  QUORL_TRY(accepted);
  runtime.rules = std::move(parsed.rules);
  runtime.sources = std::move(parsed.sources);
  runtime.categorical_sources = std::move(parsed.categorical_sources);
  runtime.targets = std::move(parsed.targets);

  runtime.value_size = value_size;
  runtime.channel_manager.reactive_circuit->lock()->set_value_size(value_size);
  if (verbose) {
    print_to_standard_output("Compiling Quorl from program:\n" + std::string(model) + "\n");
    for (const std::string& warning : runtime.warnings) print_to_standard_output(warning + "\n");
  }

  for (const Source& source : runtime.sources) {
    QUORL_TRY(unless_cancelled(cancel));
    QUORL_TRY(setup_source_leaves(runtime, source));
  }
  for (const CategoricalSource& source : runtime.categorical_sources) {
    QUORL_TRY(unless_cancelled(cancel));
    QUORL_TRY(setup_categorical_readers(runtime, source));
  }
  QUORL_TRY(unless_cancelled(cancel));
  setup_rule_leaves(runtime);
  if (verbose) print_to_standard_output("Setup " + std::to_string(leaf_count(runtime)) + " signals.\n");
  if (runtime.targets.empty()) return {};

  const Target& target = runtime.targets.front();
  const ProgramInputs inputs{runtime.rules, runtime.sources, runtime.categorical_sources, target,
                             runtime.writer_targets};
  const AspProgram program = write_asp_program(inputs);
  // The trace shows the program before the solver is given it, or refuses it.
  if (verbose) {
    print_to_standard_output("Compiled Quorl for target " + target.atom + " into ASP:\n" + program.text + "\n");
  }
  if (const Status checked = check_asp_program(program, inputs); !checked) panic(checked.error().message);

  SumProduct clauses;
  const CauseTemplates templates(runtime.rules);
  ModelBudgetLimit budget;
  std::optional<MemoryStop> stop;
  std::size_t found = 0;           // the stable models
  std::vector<std::string> atoms;  // the chosen atoms, which name the choices of a refusal
  {
    // The leaves so far by canonical name, observed atoms reached through their choice atoms.
    const auto leaf_index = [&] {
      LeafIndex index = canonical_leaf_index(runtime.channel_manager.build_leaf_index());
      reach_observed_leaves(index, program.observed);
      return index;
    };
    const LeafIndex made = leaf_index();
    // The memory left is read after grounding, so that what the solver took counts.
    const ModelLimit limit = [&budget](std::size_t chosen_atoms, std::size_t models_read) {
      return budget.models_allowed(chosen_atoms, models_read);
    };
    Result<SolvedModels> models =
        solve_asp(program, verbose, model_atom_filter(made, templates), RepeatedChoices::kRefused, cancel, limit);
    if (!models) return std::move(models).error();
    SolvedModels& solved = *models;
    found = solved.stopped_after.value_or(solved.models.size());
    if (solved.stopped_after) {
      stop = MemoryStop::kReading;
    } else {
      if (verbose) print_to_standard_output("Solved Quorl into a DNF with " + std::to_string(found) + " clauses\n");
      try {
        setup_grounded_cause_leaves(runtime, templates, solved);
        init_gradient_slots(runtime);
        clauses = clauses_to_sum_product(solved, leaf_index(), cancel);
      } catch (const std::bad_alloc&) {
        stop = MemoryStop::kBuilding;
        clauses = SumProduct();
      }
    }
    atoms = std::move(solved.atoms);
  }  // the models go before the circuit copies the clauses, or before a refusal is written
  const auto outgrown = [&](MemoryStop where) {
    return outgrown_memory(
        where, found, budget.budget(),
        count_choices(atoms, program.observed, templates, runtime.parameter_groups, runtime.categorical_sources));
  };
  if (stop) return outgrown(*stop);
  QUORL_TRY(unless_cancelled(cancel));
  try {
    Status added = add_clauses(*runtime.channel_manager.reactive_circuit, std::move(clauses), target.topic, cancel);
    if (!added && added.error().kind == ErrorKind::kOutOfMemory) return outgrown(MemoryStop::kBuilding);
    return added;
  } catch (const std::bad_alloc&) {
    return outgrown(MemoryStop::kBuilding);
  }
}

}  // namespace

template <class S>
Result<SharedQuorl<S>> compile_model(std::string_view model, std::size_t value_size, bool verbose,
                                     const Cancellation& cancel, std::vector<std::string>* text_warnings) {
  QUORL_TRY(refuse_gradient_batching<S>(value_size));
  if (value_size == 0) return Error{ErrorKind::kRuntime, kPositiveValueSizeMessage};
  // Filled under its own lock, though nothing else sees it yet; a failure drops it whole, and
  // with it every channel, so that the receiving threads end.
  auto runtime = std::make_shared<Mutex<Quorl<S>>>();
  {
    auto quorl = runtime->lock();
    try {
      QUORL_TRY(compile_into(*quorl, model, value_size, verbose, cancel, text_warnings));
    } catch (const std::bad_alloc&) {
      return Error{ErrorKind::kOutOfMemory, kCompileOutOfMemoryMessage};
    }
  }
  return runtime;
}

#define QUORL_INSTANTIATE_COMPILE(S)                                                                         \
  template Result<SharedQuorl<S>> compile_model<S>(std::string_view, std::size_t, bool, const Cancellation&, \
                                                   std::vector<std::string>*);                               \
  template Status add_clauses<S>(Mutex<ReactiveCircuit<S>>&, SumProduct, const std::string&, const Cancellation&);
QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_COMPILE)
#undef QUORL_INSTANTIATE_COMPILE

}  // namespace quorl
