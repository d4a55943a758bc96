// The checks of a parsed model before compiling: declarations and topics counted, generated names
// keyed by what they stand for, model atoms looked up among the generated names by name and arity.
#include "language/model_checks.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/text.h"
#include "language/asp.h"
#include "language/names.h"
#include "language/rule_causes.h"
#include "language/source_leaves.h"

namespace quorl {
namespace {

std::string line_text(std::size_t line) { return concatenate({"line ", std::to_string(line)}); }

// Declared: one source atom or category, or one source of a topic, by `key`, named `name` in a
// message, with its statement's line.
struct Declared {
  std::string key;
  std::string name;
  std::size_t line;
};

std::string categories_name(const CategoricalSource& source) {
  std::string name = "{";
  append_joined(name, source.categories, ", ");
  name += "}";
  return name;
}

// first_repeat gives the first declaration, in line order, whose key an earlier one has, and that
// earlier one.
std::optional<std::pair<Declared, Declared>> first_repeat(std::vector<Declared> declared) {
  std::ranges::stable_sort(declared, {}, &Declared::line);
  HashMap<std::string, std::size_t> first;
  for (std::size_t k = 0; k < declared.size(); ++k) {
    const auto [found, inserted] = first.try_emplace(declared[k].key, k);
    if (!inserted) return std::pair{declared[found->second], declared[k]};
  }
  return std::nullopt;
}

Status check_declared_atoms(const ModelStatements& model) {
  std::vector<Declared> declared;
  for (const Source& source : model.sources)
    declared.push_back({canonical_atom(source.atom), source.atom, source.line});
  for (const CategoricalSource& source : model.categorical_sources) {
    for (const std::string& category : source.categories) {
      declared.push_back({canonical_atom(category), category, source.line});
    }
  }
  const auto repeat = first_repeat(std::move(declared));
  if (!repeat) return {};
  const auto& [first, second] = *repeat;
  const std::string lines =
      first.line == second.line
          ? line_text(second.line)
          : concatenate({"lines ", std::to_string(first.line), " and ", std::to_string(second.line)});
  return Error{ErrorKind::kRuntime,
               concatenate({"Atom '", second.name, "' is declared as a source twice (", lines, "); declare it once"})};
}

Status check_topics(const ModelStatements& model) {
  std::vector<Declared> readers;
  for (const Source& source : model.sources) readers.push_back({source.topic, source.atom, source.line});
  for (const CategoricalSource& source : model.categorical_sources) {
    readers.push_back({source.topic, categories_name(source), source.line});
  }
  const auto repeat = first_repeat(std::move(readers));
  if (!repeat) return {};
  const auto& [first, second] = *repeat;
  return Error{ErrorKind::kRuntime, concatenate({"Sources '", first.name, "' (", line_text(first.line), ") and '",
                                                 second.name, "' (", line_text(second.line), ") both read the topic '",
                                                 second.key, "'; give each source its own topic"})};
}

// Generated: a generated name, and the model atom and line it was made for.
struct Generated {
  std::string name;
  std::string atom;
  std::size_t line;
};

Error collision(const Generated& generated, std::string_view atom, std::size_t line) {
  return Error{ErrorKind::kRuntime, concatenate({"Atoms '", generated.atom, "' (", line_text(generated.line), ") and '",
                                                 atom, "' (", line_text(line), ") both get the generated name '",
                                                 generated.name, "'; rename one of them"})};
}

// GeneratedNames records every generated name by signature (name/arity), with the key under
// which two atoms that get it count as the same.
class GeneratedNames {
 public:
  Status claim(std::string name, std::size_t arity, std::string key, std::string_view atom, std::size_t line) {
    const std::string signature = signature_key(name, arity);
    const auto found = owners_.find(signature);
    if (found == owners_.end()) {
      owners_.emplace(signature, Owner{std::move(key), Generated{std::move(name), std::string(atom), line}});
      return {};
    }
    if (found->second.key == key) return {};
    return collision(found->second.generated, atom, line);
  }

  // find gives what made the generated atom of `signature`, if any.
  const Generated* find(const std::string& signature) const {
    const auto found = owners_.find(signature);
    return found == owners_.end() ? nullptr : &found->second.generated;
  }

 private:
  struct Owner {
    std::string key;
    Generated generated;
  };
  HashMap<std::string, Owner> owners_;
};

// Comparisons: ground ones by name, those with variables by their predicate and arity; two atoms
// of one generated name are refused here.
Status claim_comparisons(const ModelStatements& model, GeneratedNames& names) {
  for (const Rule& rule : model.rules) {
    for (const Comparison& comparison : rule.comparisons) {
      if (comparison.has_variables) {
        const std::string predicate =
            variable_comparison_name(atom_predicate(comparison.atom), comparison.op, comparison.threshold);
        QUORL_TRY(names.claim(predicate, atom_arity(comparison.atom), predicate, comparison.atom, rule.line));
      } else {
        QUORL_TRY(names.claim(comparison.name, 0, canonical_atom(comparison.atom), comparison.atom, rule.line));
      }
    }
  }
  for (const Source& source : model.sources) {
    if (!is_measured(source.dtype)) continue;
    for (const Comparison& comparison : source_comparisons(model.rules, source.atom)) {
      QUORL_TRY(names.claim(comparison.name, 0, canonical_atom(source.atom), source.atom, source.line));
    }
  }
  return {};
}

// Causes: a ground head's by name, a head with variables' by its predicate and the head's arity.
void claim_causes(const ModelStatements& model, GeneratedNames& names) {
  const std::vector<std::optional<RuleCause>> causes = rule_causes(model.rules);
  for (std::size_t k = 0; k < model.rules.size(); ++k) {
    if (!causes[k]) continue;
    const Rule& rule = model.rules[k];
    const std::size_t arity = contains_variables(rule.head) ? atom_arity(rule.head) : 0;
    // Causes are apart by construction, so every claim is the first of its name.
    static_cast<void>(names.claim(causes[k]->name, arity, causes[k]->name, rule.head, rule.line));
  }
}

// ModelAtom: an atom as the model wrote it, with its statement's line.
struct ModelAtom {
  std::string_view atom;
  std::size_t line;
};

// model_atoms lists every atom the model writes: rule heads and body atoms, sources, categories
// and targets, in that order.
std::vector<ModelAtom> model_atoms(const ModelStatements& model) {
  std::vector<ModelAtom> atoms;
  for (const Rule& rule : model.rules) {
    atoms.push_back({rule.head, rule.line});
    for (const std::string& literal : rule.literals) {
      if (!is_comparison_literal(rule, literal))
        atoms.push_back({trim_white_space(strip_not_prefix(literal)), rule.line});
    }
  }
  for (const Source& source : model.sources) atoms.push_back({source.atom, source.line});
  for (const CategoricalSource& source : model.categorical_sources) {
    for (const std::string& category : source.categories) atoms.push_back({category, source.line});
  }
  for (const Target& target : model.targets) atoms.push_back({target.atom, target.line});
  return atoms;
}

// The predicates of the program's hidden atoms, taken whatever their arity.
bool is_hidden_predicate(std::string_view predicate) {
  return predicate == kGuardPredicate || predicate == kObservedPredicate;
}

}  // namespace

Status check_source_variables(const ModelStatements& model) {
  std::vector<ModelAtom> declared;
  for (const Source& source : model.sources) declared.push_back({source.atom, source.line});
  for (const CategoricalSource& source : model.categorical_sources) {
    for (const std::string& category : source.categories) declared.push_back({category, source.line});
  }
  const ModelAtom* first = nullptr;
  for (const ModelAtom& atom : declared) {
    if (contains_variables(atom.atom) && (first == nullptr || atom.line < first->line)) first = &atom;
  }
  if (first == nullptr) return {};
  return Error{ErrorKind::kRuntime, concatenate({line_text(first->line), ": the source '", first->atom,
                                                 "' has a variable; declare one source per ground atom"})};
}

Status check_sources(const ModelStatements& model) {
  QUORL_TRY(check_declared_atoms(model));
  return check_topics(model);
}

Status check_targets(const ModelStatements& model) {
  for (const Target& target : model.targets) {
    if (!contains_variables(target.atom)) continue;
    return Error{ErrorKind::kRuntime, concatenate({line_text(target.line), ": the target '", target.atom,
                                                   "' has a variable; a target is one ground atom"})};
  }
  return {};
}

Status check_generated_names(const ModelStatements& model) {
  GeneratedNames names;
  QUORL_TRY(claim_comparisons(model, names));
  claim_causes(model, names);
  // The refusal names the first atom in line order that has a generated name.
  const std::vector<ModelAtom> atoms = model_atoms(model);
  const ModelAtom* first = nullptr;
  const Generated* generated_first = nullptr;
  for (const ModelAtom& written : atoms) {
    if (first != nullptr && written.line >= first->line) continue;
    const std::string_view predicate = trim_white_space(atom_predicate(written.atom));
    const Generated* generated = names.find(atom_signature(written.atom));
    if (generated == nullptr && !is_hidden_predicate(predicate)) continue;
    first = &written;
    generated_first = generated;
  }
  if (first == nullptr) return {};
  if (generated_first != nullptr) return collision(*generated_first, first->atom, first->line);
  return Error{ErrorKind::kRuntime, concatenate({"Atom '", first->atom, "' (", line_text(first->line),
                                                 ") has the name '", trim_white_space(atom_predicate(first->atom)),
                                                 "' of the compiler's hidden atoms; rename it"})};
}

Status check_model(const ModelStatements& model) {
  QUORL_TRY(check_source_variables(model));
  QUORL_TRY(check_sources(model));
  QUORL_TRY(check_targets(model));
  return check_generated_names(model);
}

}  // namespace quorl
