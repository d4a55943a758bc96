// The answer-set program of a model, written stage by stage in statement order: observed atoms,
// categories, comparison definitions, rules, the target constraint. No hash container decides an
// order, so equal inputs give identical texts.
#include "language/asp.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "language/names.h"
#include "language/pattern.h"
#include "language/rule_causes.h"
#include "language/statement_patterns.h"

namespace quorl {
namespace {

void append_atom_choice(std::string& out, std::string_view atom) { out += concatenate({"{", atom, "}.\n"}); }

// A source is used when a body literal names its atom, or names its predicate and arity with
// variables; atoms are compared as the solver reads them, whatever their blanks. A source that is
// the target is a free choice too, so that its leaf weighs the target; other heads are no use.
bool source_is_used(const Source& source, const ProgramInputs& inputs) {
  const std::string source_atom = canonical_atom(source.atom);
  if (source_atom == canonical_atom(inputs.target.atom)) return true;
  const std::string signature = atom_signature(source_atom);
  for (const Rule& rule : inputs.rules) {
    for (const std::string& literal : rule.literals) {
      const std::string atom = canonical_atom(strip_not_prefix(literal));
      if (atom == source_atom || (contains_variables(atom) && atom_signature(atom) == signature)) return true;
    }
  }
  return false;
}

// RuleHeads tells which atoms a rule head may derive: a ground head its own atom, a head with
// variables every atom of its name and arity.
class RuleHeads {
 public:
  explicit RuleHeads(const std::vector<Rule>& rules) {
    for (const Rule& rule : rules) {
      if (contains_variables(rule.head)) {
        patterns_.insert(atom_signature(rule.head));
      } else {
        ground_.insert(canonical_atom(rule.head));
      }
    }
  }

  bool may_derive(std::string_view atom) const {
    const std::string canonical = canonical_atom(atom);
    return ground_.contains(canonical) || (!patterns_.empty() && patterns_.contains(atom_signature(canonical)));
  }

 private:
  HashSet<std::string> ground_;
  HashSet<std::string> patterns_;
};

// choice_atom is the atom on which the choice of an observed atom is made: the atom itself, or,
// where a rule head may derive it too, quorl__observed(atom), recorded in the program.
std::string choice_atom(std::string_view atom, const RuleHeads& heads, AspProgram& program) {
  if (!heads.may_derive(atom)) return std::string(atom);
  std::string choice = concatenate({kObservedPredicate, "(", atom, ")"});
  program.observed.push_back(ObservedAtom{std::string(atom), choice});
  return choice;
}

// The rules that derive each observed atom from its own choice, for the atoms recorded from
// `first` on.
void append_observed_rules(AspProgram& program, std::size_t first) {
  for (std::size_t k = first; k < program.observed.size(); ++k) {
    program.text += concatenate({program.observed[k].atom, " :- ", program.observed[k].choice, ".\n"});
  }
}

// Observed atoms are free choices; a density or number source is observed only through its
// comparison atoms.
void write_observed_atoms(const ProgramInputs& inputs, const RuleHeads& heads, AspProgram& program) {
  for (const Source& source : inputs.sources) {
    if (is_measured(source.dtype)) {
      const auto found = inputs.writer_targets.find(source.atom);
      if (found == inputs.writer_targets.end()) continue;
      for (const WriterTarget& target : found->second) append_atom_choice(program.text, target.channel);
    } else if (source_is_used(source, inputs)) {
      const std::size_t first = program.observed.size();
      append_atom_choice(program.text, choice_atom(source.atom, heads, program));
      append_observed_rules(program, first);
    }
  }
}

// Exactly one category of each categorical source holds in every model.
void write_categories(const ProgramInputs& inputs, const RuleHeads& heads, AspProgram& program) {
  for (const CategoricalSource& source : inputs.categorical_sources) {
    const std::size_t first = program.observed.size();
    std::vector<std::string> choices;
    choices.reserve(source.categories.size());
    for (const std::string& category : source.categories) choices.push_back(choice_atom(category, heads, program));
    program.text += "1 { ";
    append_joined(program.text, choices, " ; ");
    program.text += " } 1.\n";
    append_observed_rules(program, first);
  }
}

// The generated predicate of a comparison with variables holds for the argument tuples whose
// ground comparison atom holds; a line shared by two rules is written once.
void write_comparison_definitions(const ProgramInputs& inputs, std::string& out) {
  HashSet<std::string> written;
  for (const Rule& rule : inputs.rules) {
    for (const Comparison& comparison : rule.comparisons) {
      if (!comparison.has_variables) continue;
      const std::string predicate =
          variable_comparison_name(atom_predicate(comparison.atom), comparison.op, comparison.threshold);
      for (const Source& source : inputs.sources) {
        if (!is_measured(source.dtype)) continue;
        const std::optional<Comparison> grounded = ground_comparison(comparison, source.atom);
        if (!grounded) continue;
        const auto arguments = atom_arguments(source.atom);
        if (!arguments) continue;
        std::string line = predicate + "(";
        append_joined(line, *arguments, ", ");
        line += concatenate({") :- ", grounded->name, ".\n"});
        if (written.insert(line).second) out += line;
      }
    }
  }
}

// The cause rule: head, the cause atom, then the whole body.
void append_cause_rule(std::string& out, const Rule& rule, std::string_view cause) {
  out += concatenate({rule.head, " :- ", cause});
  for (const std::string& literal : rule.literals) out += concatenate({", ", literal});
  out += ".\n";
}

// A cause of a head with variables is chosen only where the head's own atoms in the body (the
// guard) hold, which keeps its variables safe; the hidden rule records where that is.
void write_variable_cause(AspProgram& program, const Rule& rule, std::string_view cause_predicate,
                          const SourceSignatures& source_signatures) {
  std::string cause = std::string(cause_predicate) + "(";
  const auto arguments = atom_arguments(rule.head);
  if (arguments) append_joined(cause, *arguments, ", ");
  cause += ")";
  std::vector<std::string_view> guard;
  for (const std::string& literal : rule.literals) {
    if (is_user_atom(source_signatures, literal)) guard.emplace_back(literal);
  }
  if (guard.empty()) {
    append_atom_choice(program.text, cause);
  } else {
    std::string body;
    append_joined(body, guard, ", ");
    program.text += concatenate({"{", cause, "} :- ", body, ".\n"});
    program.guard_rules += concatenate({kGuardPredicate, "(", cause, ") :- ", body, ".\n"});
    // The solver writes f() as f: a cause without arguments has arity 0.
    CauseSignature signature{std::string(cause_predicate), arguments ? arguments->size() : 0};
    auto& guarded = program.guarded_causes;
    if (std::find(guarded.begin(), guarded.end(), signature) == guarded.end()) guarded.push_back(std::move(signature));
  }
  append_cause_rule(program.text, rule, cause);
}

// Every probabilistic rule gets its own freely chosen cause atom, named as its cause leaves are
// (rule_causes); its probability lives only in the circuit.
void write_rules(const ProgramInputs& inputs, AspProgram& program) {
  SourceSignatures source_signatures;
  collect_source_signatures(inputs.sources, source_signatures);
  const std::vector<std::optional<RuleCause>> causes = rule_causes(inputs.rules);
  std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(program.text, '\n'));
  for (std::size_t k = 0; k < inputs.rules.size(); ++k) {
    const Rule& rule = inputs.rules[k];
    const std::size_t start = program.text.size();
    if (!causes[k]) {
      program.text += rule_to_asp(rule);
    } else if (contains_variables(rule.head)) {
      write_variable_cause(program, rule, causes[k]->name, source_signatures);
    } else {
      append_atom_choice(program.text, causes[k]->name);
      append_cause_rule(program.text, rule, causes[k]->name);
    }
    // Counted from the text, so that the numbering cannot drift from what was written.
    const std::string_view written = std::string_view(program.text).substr(start);
    const auto lines = static_cast<std::size_t>(std::ranges::count(written, '\n'));
    program.rule_lines.push_back({line, lines, rule.text, rule.line});
    line += lines;
  }
}

Error add_failed(std::string_view what) {
  return Error{ErrorKind::kRuntime, concatenate({kAddProgramFailedMessage, ": ", what})};
}

const Pattern& whole_atom() {
  static const Pattern pattern(concatenate({R"(\A)", kAtomPattern, R"(\z)"}));
  return pattern;
}

// Categories are the one text of a model that no atom pattern bounds; any other text would
// become several choice elements, a condition or a comment.
Status check_categories(const CategoricalSource& source) {
  for (const std::string& category : source.categories) {
    const Result<std::optional<Match>> match = whole_atom().search(category);
    if (!match || !*match) {
      return add_failed(concatenate(
          {"the category \"", category, "\" of the categorical source \"", source.topic, "\" is not one atom"}));
    }
  }
  return {};
}

}  // namespace

AspProgram write_asp_program(const ProgramInputs& inputs) {
  AspProgram program;
  const RuleHeads heads(inputs.rules);
  write_observed_atoms(inputs, heads, program);
  write_categories(inputs, heads, program);
  write_comparison_definitions(inputs, program.text);
  write_rules(inputs, program);
  program.text += concatenate({":- not ", inputs.target.atom, ".\n"});
  return program;
}

Status check_asp_program(const AspProgram& program, const ProgramInputs& inputs) {
  if (program.text.find('\0') != std::string::npos || program.guard_rules.find('\0') != std::string::npos) {
    return add_failed("the program text holds a NUL byte");
  }
  for (const CategoricalSource& source : inputs.categorical_sources) QUORL_TRY(check_categories(source));
  return {};
}

Result<AspProgram> build_asp_program(const ProgramInputs& inputs) {
  AspProgram program = write_asp_program(inputs);
  QUORL_TRY(check_asp_program(program, inputs));
  return program;
}

}  // namespace quorl
