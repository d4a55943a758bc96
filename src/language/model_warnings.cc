// The warnings of a compiled model: atoms looked up by name and arity among what defines them,
// comparisons among the sources that could feed them.
#include "language/model_warnings.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "common/hash.h"
#include "common/text.h"
#include "language/names.h"

namespace quorl {
namespace {

// Finding: one warning of a statement, with its line.
struct Finding {
  std::size_t line;
  std::string message;
};

std::string line_prefix(std::size_t line) { return concatenate({"line ", std::to_string(line), ": "}); }

// Definitions: the name and arity of every atom that a rule head, a fact, a source or a category
// may make true. A Number or Density source defines no atom: only its comparisons are read, so
// `measured` holds the data type of each such source's atom instead.
struct Definitions {
  HashSet<std::string> defined;
  HashMap<std::string, DataType> measured;
};

Definitions definitions(const ModelStatements& model) {
  Definitions found;
  for (const Rule& rule : model.rules) found.defined.insert(atom_signature(rule.head));
  for (const Source& source : model.sources) {
    if (is_measured(source.dtype)) {
      found.measured.emplace(atom_signature(source.atom), source.dtype);
    } else {
      found.defined.insert(atom_signature(source.atom));
    }
  }
  for (const CategoricalSource& source : model.categorical_sources) {
    for (const std::string& category : source.categories) found.defined.insert(atom_signature(category));
  }
  return found;
}

void undefined_atoms(const ModelStatements& model, std::vector<Finding>& findings) {
  const Definitions definitions_found = definitions(model);
  const auto undefined = [&](std::string_view atom, const std::string& signature, std::size_t line) {
    if (const auto measured = definitions_found.measured.find(signature);
        measured != definitions_found.measured.end()) {
      return Finding{line, concatenate({line_prefix(line), "'", atom, "' is a ", data_type_name(measured->second),
                                        " source, which only comparisons read, so it is always false"})};
    }
    return Finding{line, concatenate({line_prefix(line), "'", atom, "' is never defined, so it is always false"})};
  };
  for (const Rule& rule : model.rules) {
    HashSet<std::string> reported;
    for (const std::string& literal : rule.literals) {
      const std::string_view atom = trim_white_space(strip_not_prefix(literal));
      std::string canonical = canonical_atom(atom);
      if (is_comparison_literal(rule, literal)) continue;
      const std::string signature = atom_signature(canonical);
      if (definitions_found.defined.contains(signature)) continue;
      if (reported.insert(std::move(canonical)).second) findings.push_back(undefined(atom, signature, rule.line));
    }
  }
  if (!model.targets.empty()) {
    const Target& target = model.targets.front();
    const std::string signature = atom_signature(target.atom);
    if (!definitions_found.defined.contains(signature))
      findings.push_back(undefined(target.atom, signature, target.line));
  }
}

// feeds tells whether a density or number source's atom gives the comparison its values.
bool feeds(const Comparison& comparison, std::string_view source_atom) {
  if (!comparison.has_variables) return canonical_atom(comparison.atom) == canonical_atom(source_atom);
  return ground_comparison(comparison, source_atom).has_value() && atom_arguments(source_atom).has_value();
}

// matches tells whether a comparison's atom stands for `atom`: the same atom, or, with variables,
// the same name and arity.
bool matches(const Comparison& comparison, std::string_view atom) {
  if (!comparison.has_variables) return canonical_atom(comparison.atom) == canonical_atom(atom);
  return atom_signature(comparison.atom) == atom_signature(atom);
}

// other_source gives the data type of a source other than density or number whose atom the
// comparison stands for, categories included, if any.
std::optional<DataType> other_source(const ModelStatements& model, const Comparison& comparison) {
  for (const Source& source : model.sources) {
    if (!is_measured(source.dtype) && matches(comparison, source.atom)) return source.dtype;
  }
  for (const CategoricalSource& source : model.categorical_sources) {
    for (const std::string& category : source.categories) {
      if (matches(comparison, category)) return DataType::kCategorical;
    }
  }
  return std::nullopt;
}

void unfed_comparisons(const ModelStatements& model, std::vector<Finding>& findings) {
  for (const Rule& rule : model.rules) {
    HashSet<std::string> reported;
    for (const Comparison& comparison : rule.comparisons) {
      const bool fed = std::ranges::any_of(model.sources, [&](const Source& source) {
        return is_measured(source.dtype) && feeds(comparison, source.atom);
      });
      if (fed || !reported.insert(comparison.name).second) continue;
      std::string message = concatenate({line_prefix(rule.line), "the comparison '", comparison.atom, " ",
                                         std::string_view(&comparison.op, 1), " ", number_text(comparison.threshold),
                                         "' is never true: "});
      if (const std::optional<DataType> dtype = other_source(model, comparison)) {
        message += concatenate({"'", comparison.atom, "' is a ", data_type_name(*dtype),
                                " source, and only Number and Density sources are compared"});
      } else {
        message += concatenate({"no Number or Density source feeds '", comparison.atom, "'"});
      }
      findings.push_back(Finding{rule.line, std::move(message)});
    }
  }
}

void later_targets(const ModelStatements& model, std::vector<Finding>& findings) {
  for (std::size_t k = 1; k < model.targets.size(); ++k) {
    const Target& target = model.targets[k];
    findings.push_back(Finding{target.line, concatenate({line_prefix(target.line),
                                                         "only the first target statement is compiled, so the target '",
                                                         target.atom, "' on '", target.topic, "' is ignored"})});
  }
}

}  // namespace

std::vector<std::string> model_warnings(const ModelStatements& model) {
  std::vector<Finding> findings;
  undefined_atoms(model, findings);
  unfed_comparisons(model, findings);
  later_targets(model, findings);
  std::ranges::stable_sort(findings, {}, &Finding::line);
  std::vector<std::string> warnings;
  warnings.reserve(findings.size() + 1);
  for (Finding& finding : findings) warnings.push_back(std::move(finding.message));
  if (model.targets.empty()) warnings.emplace_back("the model has no target statement, so it computes nothing");
  return warnings;
}

}  // namespace quorl
