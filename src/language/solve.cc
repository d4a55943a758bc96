// Grounding and solving with clingo. The atoms read in the models are chosen once, after
// grounding, by one walk over the symbolic atoms, which lists them in the order clingo lists the
// atoms of a model. A model is then read by asking clingo whether each chosen atom's program
// literal is true in it; only the verbose trace turns a whole model into text.
#include "language/solve.h"

#include <clingo.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/hash.h"
#include "common/standard_output.h"
#include "common/text.h"
#include "common/unicode.h"
#include "language/body_chains.h"
#include "language/clingo_session.h"
#include "language/grounding_report.h"
#include "language/names.h"
#include "language/negation_loops.h"
#include "language/solver_section.h"

namespace quorl {
namespace {

constexpr std::string_view kCreateFailed = "Failed creating Clingo control.";
constexpr std::string_view kAddFailed = kAddProgramFailedMessage;
constexpr std::string_view kInternFailed = "Failed to intern a program part name with Clingo.";
constexpr std::string_view kGroundFailed = "Failed to ground the ASP with Clingo.";
constexpr std::string_view kSolveFailed = "Failed retrieving solve handle from Clingo control.";
constexpr std::string_view kResumeFailed = "Failed resume on solve handle.";
constexpr std::string_view kModelFailed = "Error: ";  // followed directly by the description
constexpr std::string_view kTrueFailed = "Failed to retrieve positive symbols in the model.";
constexpr std::string_view kFalseFailed = "Failed to retrieve complementary symbols in the model.";
constexpr std::string_view kCloseFailed = "Failed to close solve handle.";
constexpr std::string_view kAmbiguousChoice =
    "Negation that is not stratified: one assignment of the sources, categories and rule causes has several "
    "stable models, which differ in the atoms ";

constexpr std::string_view kNegationLoop = "Negation that is not stratified: a loop through 'not' joins the atoms ";
constexpr std::string_view kNegationLoopEnd =
    ", so an assignment of the sources, categories and rule causes may have no stable model or several";

// When the false literal of a chosen atom is weighed in a model's clause.
enum class FalseWeighed : std::uint8_t {
  kAlways,          // not a guarded cause
  kWhenGuardHolds,  // a guarded cause: only where its guard atom is true
  kNever,           // a guarded cause that grounding left without a guard atom: never free
};

// How one chosen atom is read in a model: its program literal, and where its false literal is
// weighed; `guard` is the literal of its guard atom, meaningful for kWhenGuardHolds only.
struct AtomReading {
  clingo_literal_t literal;
  FalseWeighed false_weighed;
  clingo_literal_t guard;
};

// ChosenAtoms: the atoms the filter chose, in the walk order.
struct ChosenAtoms {
  std::vector<std::string> texts;
  std::vector<clingo_symbol_t> symbols;
  std::vector<AtomReading> readings;
};

// predicate_name is the name of a function symbol such as f(a) or f; empty for numbers and strings.
std::string_view predicate_name(clingo_symbol_t symbol) {
  if (clingo_symbol_type(symbol) != clingo_symbol_type_function) return {};
  const char* name = nullptr;
  if (!clingo_symbol_name(symbol, &name) || name == nullptr) return {};
  return name;
}

// is_hidden_atom: a guard atom or a link atom of a chained body, which no model lists.
bool is_hidden_atom(clingo_symbol_t symbol) {
  const std::string_view name = predicate_name(symbol);
  return name == kGuardPredicate || is_link_predicate(name);
}

// is_guarded tells whether a chosen atom is an instance of a guarded cause template: the same
// predicate name and the same number of arguments, so that a cause without arguments of another
// rule is never taken for one.
bool is_guarded(const ClingoControl& control, const HashSet<std::string>& guarded, clingo_symbol_t symbol) {
  const std::string_view name = predicate_name(symbol);
  if (name.empty()) return false;
  const clingo_symbol_t* arguments = nullptr;
  std::size_t arity = 0;
  control.check(clingo_symbol_arguments(symbol, &arguments, &arity), kGroundFailed, "clingo_symbol_arguments");
  return guarded.contains(signature_key(name, arity));
}

// find_guards decides, for every chosen guarded cause atom A, where its false literal is weighed:
// where the literal of quorl__guard(A) holds, or nowhere when grounding made no such atom.
void find_guards(const ClingoControl& control, const clingo_symbolic_atoms_t* atoms,
                 const std::vector<CauseSignature>& guarded_causes, ChosenAtoms& chosen) {
  if (guarded_causes.empty()) return;
  HashSet<std::string> guarded;
  for (const CauseSignature& cause : guarded_causes) guarded.insert(signature_key(cause.name, cause.arity));
  const std::string guard_name(kGuardPredicate);
  clingo_symbolic_atom_iterator_t end = 0;
  control.check(clingo_symbolic_atoms_end(atoms, &end), kGroundFailed, "clingo_symbolic_atoms_end");
  for (std::size_t i = 0; i < chosen.symbols.size(); ++i) {
    if (!is_guarded(control, guarded, chosen.symbols[i])) continue;
    clingo_symbol_t guard = 0;
    control.check(clingo_symbol_create_function(guard_name.c_str(), &chosen.symbols[i], 1, true, &guard), kGroundFailed,
                  "clingo_symbol_create_function");
    clingo_symbolic_atom_iterator_t found = 0;
    control.check(clingo_symbolic_atoms_find(atoms, guard, &found), kGroundFailed, "clingo_symbolic_atoms_find");
    bool missing = false;
    control.check(clingo_symbolic_atoms_iterator_is_equal_to(atoms, found, end, &missing), kGroundFailed,
                  "clingo_symbolic_atoms_iterator_is_equal_to");
    if (missing) {
      chosen.readings[i].false_weighed = FalseWeighed::kNever;
      continue;
    }
    control.check(clingo_symbolic_atoms_literal(atoms, found, &chosen.readings[i].guard), kGroundFailed,
                  "clingo_symbolic_atoms_literal");
    chosen.readings[i].false_weighed = FalseWeighed::kWhenGuardHolds;
  }
}

// choose_atoms walks the ground atoms once, writing each as text once for the filter. Once
// `cancel` is set it stops early, with the atoms chosen so far.
ChosenAtoms choose_atoms(const ClingoControl& control, const AspProgram& program, const AtomFilter& filter,
                         const Cancellation& cancel) {
  const clingo_symbolic_atoms_t* atoms = nullptr;
  control.check(clingo_control_symbolic_atoms(control.get(), &atoms), kGroundFailed, "clingo_control_symbolic_atoms");
  clingo_symbolic_atom_iterator_t at = 0;
  clingo_symbolic_atom_iterator_t end = 0;
  control.check(clingo_symbolic_atoms_begin(atoms, nullptr, &at), kGroundFailed, "clingo_symbolic_atoms_begin");
  control.check(clingo_symbolic_atoms_end(atoms, &end), kGroundFailed, "clingo_symbolic_atoms_end");
  ChosenAtoms chosen;
  // Writing the atoms out takes about half a second per million; the request is read between blocks.
  constexpr std::size_t kAtomsBetweenChecks = 4096;
  for (std::size_t walked = 0;; ++walked) {
    if (walked % kAtomsBetweenChecks == 0 && cancel.cancelled()) return chosen;
    bool done = false;
    control.check(clingo_symbolic_atoms_iterator_is_equal_to(atoms, at, end, &done), kGroundFailed,
                  "clingo_symbolic_atoms_iterator_is_equal_to");
    if (done) break;
    clingo_symbol_t symbol = 0;
    control.check(clingo_symbolic_atoms_symbol(atoms, at, &symbol), kGroundFailed, "clingo_symbolic_atoms_symbol");
    if (!is_hidden_atom(symbol)) {
      std::string text = symbol_text(symbol);
      if (filter(text)) {
        clingo_literal_t literal = 0;
        control.check(clingo_symbolic_atoms_literal(atoms, at, &literal), kGroundFailed,
                      "clingo_symbolic_atoms_literal");
        chosen.texts.push_back(std::move(text));
        chosen.symbols.push_back(symbol);
        chosen.readings.push_back({literal, FalseWeighed::kAlways, 0});
      }
    }
    control.check(clingo_symbolic_atoms_next(atoms, at, &at), kGroundFailed, "clingo_symbolic_atoms_next");
  }
  if (chosen.texts.size() > std::numeric_limits<std::uint32_t>::max()) {
    panic("More chosen atoms than a model literal can index");
  }
  find_guards(control, atoms, program.guarded_causes, chosen);
  return chosen;
}

bool holds(const ClingoControl& control, const clingo_model_t* model, clingo_literal_t literal,
           std::string_view fixed_text) {
  bool result = false;
  control.check(clingo_model_is_true(model, literal, &result), fixed_text, "clingo_model_is_true");
  return result;
}

// ModelReader reads each model as the chosen atoms true in it, then those false in it, each group
// in the walk order; a false literal is marked for the clause where it is weighed. Its buffers
// are reused from model to model, so a model costs one allocation.
class ModelReader {
 public:
  ModelReader(const ClingoControl& control, const ChosenAtoms& chosen) : control_(control), chosen_(chosen) {}

  SolvedModel read(const clingo_model_t* model) {
    true_.clear();
    false_.clear();
    const std::vector<AtomReading>& readings = chosen_.readings;
    for (std::size_t i = 0; i < readings.size(); ++i) {
      const auto atom = static_cast<std::uint32_t>(i);
      if (holds(control_, model, readings[i].literal, kTrueFailed)) {
        true_.push_back({atom, false});
      } else {
        false_.push_back({atom, true, false_weighed(model, readings[i])});
      }
    }
    SolvedModel literals;
    literals.reserve(true_.size() + false_.size());
    literals.insert(literals.end(), true_.begin(), true_.end());
    literals.insert(literals.end(), false_.begin(), false_.end());
    return literals;
  }

 private:
  bool false_weighed(const clingo_model_t* model, const AtomReading& reading) const {
    switch (reading.false_weighed) {
      case FalseWeighed::kAlways: return true;
      case FalseWeighed::kNever: return false;
      case FalseWeighed::kWhenGuardHolds: return holds(control_, model, reading.guard, kFalseFailed);
    }
    return true;
  }

  const ClingoControl& control_;
  const ChosenAtoms& chosen_;
  std::vector<ModelLiteral> true_;
  std::vector<ModelLiteral> false_;
};

// ChoiceIndex finds two models with the same chosen literals: every model lists every chosen atom
// in one order, so two models with the same true atoms have equal literal lists. While solving,
// each model costs a hash of its true atoms, appended; the hashes are sorted once at the end, so
// equal ones meet without a table that every model would have to probe.
class ChoiceIndex {
 public:
  explicit ChoiceIndex(std::size_t atoms) : bits_((atoms + 63) / 64) {}

  void add(const SolvedModel& model) {
    std::fill(bits_.begin(), bits_.end(), std::uint64_t{0});
    for (const ModelLiteral& literal : model) {
      if (!literal.negated) bits_[literal.atom / 64] |= std::uint64_t{1} << (literal.atom % 64);
    }
    hashes_.push_back({seeded_hash(bits_.data(), bits_.size() * sizeof(std::uint64_t)), hashes_.size()});
  }

  // repeated gives a model whose chosen literals an earlier model has too, if any.
  std::optional<std::size_t> repeated(const std::vector<SolvedModel>& models) {
    std::sort(hashes_.begin(), hashes_.end());
    for (std::size_t k = 0; k < hashes_.size(); ++k) {
      for (std::size_t j = k + 1; j < hashes_.size() && hashes_[j].first == hashes_[k].first; ++j) {
        if (same_choice(models[hashes_[k].second], models[hashes_[j].second])) return hashes_[j].second;
      }
    }
    return std::nullopt;
  }

 private:
  static bool same_choice(const SolvedModel& a, const SolvedModel& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ModelLiteral& x, const ModelLiteral& y) {
      return x.atom == y.atom && x.negated == y.negated;
    });
  }

  std::vector<std::uint64_t> bits_;
  std::vector<std::pair<std::uint64_t, std::size_t>> hashes_;  // model hash, model index
};

// append_escaped writes `text` as inside double quotes: a double quote, a backslash and every
// control character escaped with a backslash.
void append_escaped(std::string_view text, std::string& out) {
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < text.size();) {
    const auto [code_point, length] = decode_utf8(text, at);
    if (length == 0) {  // a malformed byte goes out as it is
      out += text[at++];
      continue;
    }
    switch (code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
          out += "\\u{";
          if (code_point >= 0x10) out += kHex[code_point >> 4];
          out += kHex[code_point & 0xF];
          out += '}';
        } else {
          out.append(text, at, length);
        }
    }
    at += length;
  }
}

// literal_list writes literals in the multi-line list form: "[", each quoted literal on its own
// line indented by four blanks and followed by ",", then "]" on its own line; "[]" when empty.
std::string literal_list(const std::vector<std::string>& literals) {
  if (literals.empty()) return "[]";
  std::string text = "[";
  for (const std::string& literal : literals) {
    text += "\n    \"";
    append_escaped(literal, text);
    text += "\",";
  }
  text += "\n]";
  return text;
}

// append_model_symbols adds the texts of the model's symbols under `show`, hidden atoms left out.
void append_model_symbols(const ClingoControl& control, const clingo_model_t* model, clingo_show_type_bitset_t show,
                          std::string_view fixed_text, bool negated, std::vector<std::string>& literals) {
  std::size_t size = 0;
  control.check(clingo_model_symbols_size(model, show, &size), fixed_text, "clingo_model_symbols_size");
  std::vector<clingo_symbol_t> symbols(size);
  control.check(clingo_model_symbols(model, show, symbols.data(), size), fixed_text, "clingo_model_symbols");
  for (clingo_symbol_t symbol : symbols) {
    if (is_hidden_atom(symbol)) continue;
    std::string text = symbol_text(symbol);
    literals.push_back(negated ? negate_literal(text) : std::move(text));
  }
}

// print_model prints the whole model as the solver lists it: every true atom, then every false
// one negated.
void print_model(const ClingoControl& control, const clingo_model_t* model) {
  std::vector<std::string> literals;
  append_model_symbols(control, model, kShowTrueAtoms, kTrueFailed, false, literals);
  append_model_symbols(control, model, kShowFalseAtoms, kFalseFailed, true, literals);
  print_to_standard_output(concatenate({"Found stable model: ", literal_list(literals), "\n"}));
}

// model_atoms gives the texts of the atoms true in a model, hidden atoms left out.
std::vector<std::string> model_atoms(const ClingoControl& control, const clingo_model_t* model) {
  std::vector<std::string> atoms;
  append_model_symbols(control, model, kShowTrueAtoms, kTrueFailed, false, atoms);
  return atoms;
}

// ambiguous_choice names what a repeated choice leaves open: the atoms true in some but not all
// of the first two stable models under that choice's chosen literals, in text order.
Error ambiguous_choice(const ClingoControl& control, const ChosenAtoms& chosen, const SolvedModel& choice) {
  std::vector<clingo_literal_t> assumptions;
  assumptions.reserve(choice.size());
  for (const ModelLiteral& literal : choice) {
    const clingo_literal_t atom = chosen.readings[literal.atom].literal;
    assumptions.push_back(literal.negated ? -atom : atom);
  }
  std::vector<std::vector<std::string>> models;
  ClingoSolveHandle handle(control, clingo_solve_mode_yield, kSolveFailed, assumptions);
  while (models.size() < 2) {
    control.check(clingo_solve_handle_resume(handle.get()), kResumeFailed, "clingo_solve_handle_resume");
    const clingo_model_t* model = nullptr;
    control.check(clingo_solve_handle_model(handle.get(), &model), kModelFailed, "clingo_solve_handle_model", "");
    if (model == nullptr) break;
    std::vector<std::string> atoms = model_atoms(control, model);
    std::sort(atoms.begin(), atoms.end());
    models.push_back(std::move(atoms));
  }
  handle.close(kCloseFailed);
  std::vector<std::string> differing;
  if (models.size() == 2) {
    std::set_symmetric_difference(models[0].begin(), models[0].end(), models[1].begin(), models[1].end(),
                                  std::back_inserter(differing));
  }
  std::string message(kAmbiguousChoice);
  append_joined(message, differing, ", ");
  return Error{ErrorKind::kRuntime, std::move(message)};
}

// negation_loop is the refusal of a program whose ground rules loop through "not", naming the
// loop's atoms in loop order (the solver's own auxiliary atoms and the hidden guards left out), a
// long loop by a few of them and their count (loop_atoms_text).
Error negation_loop(const ClingoControl& control, const std::vector<std::uint32_t>& loop) {
  const clingo_symbolic_atoms_t* atoms = nullptr;
  control.check(clingo_control_symbolic_atoms(control.get(), &atoms), kGroundFailed, "clingo_control_symbolic_atoms");
  HashMap<std::uint32_t, std::string> names;
  names.reserve(loop.size());
  for (const std::uint32_t atom : loop) names.emplace(atom, std::string());
  clingo_symbolic_atom_iterator_t at = 0;
  clingo_symbolic_atom_iterator_t end = 0;
  control.check(clingo_symbolic_atoms_begin(atoms, nullptr, &at), kGroundFailed, "clingo_symbolic_atoms_begin");
  control.check(clingo_symbolic_atoms_end(atoms, &end), kGroundFailed, "clingo_symbolic_atoms_end");
  for (;;) {
    bool done = false;
    control.check(clingo_symbolic_atoms_iterator_is_equal_to(atoms, at, end, &done), kGroundFailed,
                  "clingo_symbolic_atoms_iterator_is_equal_to");
    if (done) break;
    clingo_literal_t literal = 0;
    control.check(clingo_symbolic_atoms_literal(atoms, at, &literal), kGroundFailed, "clingo_symbolic_atoms_literal");
    const auto found = names.find(static_cast<std::uint32_t>(literal));
    if (found != names.end()) {
      clingo_symbol_t symbol = 0;
      control.check(clingo_symbolic_atoms_symbol(atoms, at, &symbol), kGroundFailed, "clingo_symbolic_atoms_symbol");
      if (!is_hidden_atom(symbol)) found->second = symbol_text(symbol);
    }
    control.check(clingo_symbolic_atoms_next(atoms, at, &at), kGroundFailed, "clingo_symbolic_atoms_next");
  }
  std::vector<std::string_view> named;
  named.reserve(loop.size());
  for (const std::uint32_t atom : loop) named.push_back(names.find(atom)->second);
  return Error{ErrorKind::kRuntime, concatenate({kNegationLoop, loop_atoms_text(named), kNegationLoopEnd})};
}

// guarded_signature is the signature of the cause atom C that a guard atom quorl__guard(C)
// stands for, or none.
std::optional<std::pair<std::string_view, std::size_t>> guarded_signature(clingo_symbol_t guard) {
  const clingo_symbol_t* cause = nullptr;
  std::size_t size = 0;
  if (!clingo_symbol_arguments(guard, &cause, &size) || size != 1) return std::nullopt;
  const std::string_view name = predicate_name(*cause);
  const clingo_symbol_t* arguments = nullptr;
  std::size_t arity = 0;
  if (name.empty() || !clingo_symbol_arguments(*cause, &arguments, &arity)) return std::nullopt;
  return std::pair{name, arity};
}

// held_atoms counts the ground atoms the solver holds, by predicate, as it still can after a
// grounding that failed; none when a call fails. The hidden guard atoms quorl__guard(C) are
// counted apart, by the predicate of the cause atom C they stand for (GroundAtoms::guards).
std::optional<GroundAtoms> held_atoms(const ClingoControl& control) {
  try {
    const clingo_symbolic_atoms_t* atoms = nullptr;
    std::size_t size = 0;
    clingo_symbolic_atom_iterator_t end = 0;
    if (!clingo_control_symbolic_atoms(control.get(), &atoms) || !clingo_symbolic_atoms_signatures_size(atoms, &size) ||
        !clingo_symbolic_atoms_end(atoms, &end)) {
      return std::nullopt;
    }
    std::vector<clingo_signature_t> signatures(size);
    if (!clingo_symbolic_atoms_signatures(atoms, signatures.data(), size)) return std::nullopt;
    std::size_t total = 0;
    GroundAtoms held;
    HashMap<std::string, GroundAtoms> guards;  // by the signature of the cause atoms guarded
    for (const clingo_signature_t signature : signatures) {
      const std::string_view name = clingo_signature_name(signature);
      const std::size_t arity = clingo_signature_arity(signature);
      const bool guard = name == kGuardPredicate && arity == 1;
      std::size_t count = 0;
      clingo_symbolic_atom_iterator_t at = 0;
      if (!clingo_symbolic_atoms_begin(atoms, &signature, &at)) return std::nullopt;
      for (bool done = false;;) {
        if (!clingo_symbolic_atoms_iterator_is_equal_to(atoms, at, end, &done)) return std::nullopt;
        if (done) break;
        ++total;
        ++count;
        if (guard) {
          clingo_symbol_t symbol = 0;
          if (!clingo_symbolic_atoms_symbol(atoms, at, &symbol)) return std::nullopt;
          if (const auto cause = guarded_signature(symbol)) {
            GroundAtoms& counted = guards[signature_key(cause->first, cause->second)];
            if (counted.count == 0) counted = GroundAtoms{0, std::string(cause->first), cause->second, 0, true};
            ++counted.count;
          }
        }
        if (!clingo_symbolic_atoms_next(atoms, at, &at)) return std::nullopt;
      }
      if (!guard && count > held.count) held = GroundAtoms{0, std::string(name), arity, count, false};
    }
    for (const auto& [key, counted] : guards) {
      if (counted.count > held.count) held = counted;
    }
    held.total = total;
    return held;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

Result<SolvedModels> solve_asp(const AspProgram& program, bool verbose, const AtomFilter& chosen,
                               RepeatedChoices repeated, const Cancellation& cancel, const ModelLimit& limit) {
  // clingo reads NUL-terminated texts: an inner NUL would silently cut the program.
  if (program.text.find('\0') != std::string::npos || program.guard_rules.find('\0') != std::string::npos) {
    panic(concatenate({kAddFailed, ": the program text holds a NUL byte"}));
  }
  // The guard rules follow the printed lines in one text, so that a solver message tells by its
  // line which of the two it is about.
  std::string with_guards;
  if (!program.guard_rules.empty()) {
    with_guards = program.text;
    if (!with_guards.empty() && with_guards.back() != '\n') with_guards += '\n';
    with_guards += program.guard_rules;
  }
  const std::string& whole = program.guard_rules.empty() ? program.text : with_guards;
  const ChainedProgram chained = chain_long_bodies(whole);
  if (chained.oversized) return oversized_body(program, *chained.oversized);
  const std::string& given = chained.text ? *chained.text : whole;
  // Every solver call, the control's end included, is in the section; a fork may come between two
  // models.
  SolverSection section;
  if (!section.entered()) return Error{ErrorKind::kRuntime, kInheritedSolverMessage};
  const char* const arguments[] = {"--models=0"};  // enumerate every model
  ClingoControl control(arguments, kCreateFailed);
  // clingo takes an interrupt from any thread, also before its search has begun; the registration
  // ends before the control goes.
  const Cancellation::Interrupt interrupt(cancel, [&control] { clingo_control_interrupt(control.get()); });
  const bool refuse_repeats = repeated == RepeatedChoices::kRefused;
  DependencyGraph dependencies(cancel);
  if (refuse_repeats) {
    control.check(clingo_control_register_observer(control.get(), &DependencyGraph::observer(), false, &dependencies),
                  kGroundFailed, "clingo_control_register_observer");
  }
  control.check(clingo_control_add(control.get(), "base", nullptr, 0, given.c_str()), kAddFailed, "clingo_control_add");
  // clingo cannot interrupt grounding, nor its preparation of the ground program for the search:
  // the request is read between the steps.
  if (cancel.cancelled()) return Error::cancelled();
  const char* base = nullptr;
  control.check(clingo_add_string("base", &base), kInternFailed, "clingo_add_string");
  const clingo_part_t parts[] = {{base, nullptr, 0}};
  if (!clingo_control_ground(control.get(), parts, 1, nullptr, nullptr)) {
    // What the grounder made stays until the control goes, so that what grew can still be counted.
    if (dependencies.out_of_memory() || clingo_error_code() == clingo_error_bad_alloc) {
      return grounding_out_of_memory(program, given, held_atoms(control));
    }
    if (dependencies.cancelled()) return Error::cancelled();
    GroundingReport report = grounding_messages(control.messages(), program);
    if (report.only_unsafe_rules) {
      std::string message;
      append_joined(message, report.messages, "\n");
      return Error{ErrorKind::kRuntime, std::move(message)};
    }
    control.fail_with_messages(kGroundFailed, "clingo_control_ground", report.messages);
  }
  if (refuse_repeats) {
    const std::vector<std::uint32_t> loop = dependencies.negative_loop();
    if (cancel.cancelled()) return Error::cancelled();
    if (!loop.empty()) return negation_loop(control, loop);
  }

  if (cancel.cancelled()) return Error::cancelled();
  ChosenAtoms atoms = choose_atoms(control, program, chosen, cancel);
  if (cancel.cancelled()) return Error::cancelled();
  SolvedModels solved;
  ModelReader reader(control, atoms);
  ChoiceIndex choices(atoms.texts.size());
  const auto allowed = [&](std::size_t read) {
    return limit ? limit(atoms.texts.size(), read) : std::numeric_limits<std::size_t>::max();
  };
  std::size_t most = allowed(0);
  bool stopped = false;
  {
    ClingoSolveHandle handle(control, clingo_solve_mode_yield, kSolveFailed);
    while (!cancel.cancelled()) {
      section.let_fork_pass();
      // A model past the limit, or a search, a model or a new answer of the limit that memory
      // cannot hold, ends the enumeration; the solver itself needs no more memory to stop.
      try {
        control.check(clingo_solve_handle_resume(handle.get()), kResumeFailed, "clingo_solve_handle_resume");
        const clingo_model_t* model = nullptr;
        control.check(clingo_solve_handle_model(handle.get(), &model), kModelFailed, "clingo_solve_handle_model", "");
        if (model == nullptr) break;
        if (solved.models.size() == most) {
          most = allowed(most);
          stopped = most <= solved.models.size();
          if (stopped) break;
        }
        if (verbose) print_model(control, model);
        solved.models.push_back(reader.read(model));
        if (refuse_repeats) choices.add(solved.models.back());
      } catch (const std::bad_alloc&) {
        stopped = true;
        break;
      }
    }
    try {
      handle.close(kCloseFailed);
    } catch (const std::bad_alloc&) {
      if (!stopped) throw;  // a stopped enumeration is over, however the search ended
    }
  }
  if (cancel.cancelled()) return Error::cancelled();
  if (stopped) {
    solved.stopped_after = solved.models.size();
    solved.models = std::vector<SolvedModel>();  // its memory given back now, not with the result
    solved.atoms = std::move(atoms.texts);
    return solved;
  }
  if (refuse_repeats) {
    if (const std::optional<std::size_t> repeat = choices.repeated(solved.models)) {
      return ambiguous_choice(control, atoms, solved.models[*repeat]);
    }
  }
  solved.atoms = std::move(atoms.texts);
  return solved;
}

std::string strip_negation(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  return std::string(literal);
}

std::string negate_literal(std::string_view atom) {
  if (!atom.empty() && atom.front() == '-') return std::string(atom.substr(1));
  return concatenate({"-", atom});
}

}  // namespace quorl
