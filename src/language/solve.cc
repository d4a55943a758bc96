// Grounding and solving with clingo. The atoms read in the models are chosen once, after
// grounding, by one walk over the symbolic atoms, which lists them in the order clingo lists the
// atoms of a model. A model is then read by asking clingo whether each chosen atom's program
// literal is true in it; only the verbose trace turns a whole model into text.
#include "language/solve.h"

#include <clingo.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/hash.h"
#include "common/standard_output.h"
#include "common/text.h"
#include "common/unicode.h"
#include "language/clingo_session.h"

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

// When the false literal of a chosen atom stays in a model.
enum class FalseKept : std::uint8_t {
  kAlways,          // not a guarded cause
  kWhenGuardHolds,  // a guarded cause: only where its guard atom is true
  kNever,           // a guarded cause that grounding left without a guard atom: never free
};

// How one chosen atom is read in a model: its program literal, and where its false literal
// stays; `guard` is the literal of its guard atom, meaningful for kWhenGuardHolds only.
struct AtomReading {
  clingo_literal_t literal;
  FalseKept false_kept;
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

bool is_guard_atom(clingo_symbol_t symbol) { return predicate_name(symbol) == kGuardPredicate; }

// find_guards decides, for every chosen guarded cause atom A, where its false literal stays: the
// literal of quorl__guard(A), or nowhere when grounding made no such atom.
void find_guards(const ClingoControl& control, const clingo_symbolic_atoms_t* atoms,
                 const std::vector<std::string>& guarded_causes, ChosenAtoms& chosen) {
  if (guarded_causes.empty()) return;
  const HashSet<std::string> guarded(guarded_causes.begin(), guarded_causes.end());
  const std::string guard_name(kGuardPredicate);
  clingo_symbolic_atom_iterator_t end = 0;
  control.check(clingo_symbolic_atoms_end(atoms, &end), kGroundFailed, "clingo_symbolic_atoms_end");
  for (std::size_t i = 0; i < chosen.symbols.size(); ++i) {
    if (!guarded.contains(predicate_name(chosen.symbols[i]))) continue;
    clingo_symbol_t guard = 0;
    control.check(clingo_symbol_create_function(guard_name.c_str(), &chosen.symbols[i], 1, true, &guard),
                  kGroundFailed, "clingo_symbol_create_function");
    clingo_symbolic_atom_iterator_t found = 0;
    control.check(clingo_symbolic_atoms_find(atoms, guard, &found), kGroundFailed, "clingo_symbolic_atoms_find");
    bool missing = false;
    control.check(clingo_symbolic_atoms_iterator_is_equal_to(atoms, found, end, &missing), kGroundFailed,
                  "clingo_symbolic_atoms_iterator_is_equal_to");
    if (missing) {
      chosen.readings[i].false_kept = FalseKept::kNever;
      continue;
    }
    control.check(clingo_symbolic_atoms_literal(atoms, found, &chosen.readings[i].guard), kGroundFailed,
                  "clingo_symbolic_atoms_literal");
    chosen.readings[i].false_kept = FalseKept::kWhenGuardHolds;
  }
}

// choose_atoms walks the ground atoms once, writing each as text once for the filter.
ChosenAtoms choose_atoms(const ClingoControl& control, const AspProgram& program, const AtomFilter& filter) {
  const clingo_symbolic_atoms_t* atoms = nullptr;
  control.check(clingo_control_symbolic_atoms(control.get(), &atoms), kGroundFailed, "clingo_control_symbolic_atoms");
  clingo_symbolic_atom_iterator_t at = 0;
  clingo_symbolic_atom_iterator_t end = 0;
  control.check(clingo_symbolic_atoms_begin(atoms, nullptr, &at), kGroundFailed, "clingo_symbolic_atoms_begin");
  control.check(clingo_symbolic_atoms_end(atoms, &end), kGroundFailed, "clingo_symbolic_atoms_end");
  ChosenAtoms chosen;
  for (;;) {
    bool done = false;
    control.check(clingo_symbolic_atoms_iterator_is_equal_to(atoms, at, end, &done), kGroundFailed,
                  "clingo_symbolic_atoms_iterator_is_equal_to");
    if (done) break;
    clingo_symbol_t symbol = 0;
    control.check(clingo_symbolic_atoms_symbol(atoms, at, &symbol), kGroundFailed, "clingo_symbolic_atoms_symbol");
    if (!is_guard_atom(symbol)) {
      std::string text = symbol_text(symbol);
      if (filter(text)) {
        clingo_literal_t literal = 0;
        control.check(clingo_symbolic_atoms_literal(atoms, at, &literal), kGroundFailed,
                      "clingo_symbolic_atoms_literal");
        chosen.texts.push_back(std::move(text));
        chosen.symbols.push_back(symbol);
        chosen.readings.push_back({literal, FalseKept::kAlways, 0});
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

// ModelReader reads each model as the chosen atoms true in it, then those false in it whose false
// literal stays, each group in the walk order. Its buffers are reused from model to model, so a
// model costs one allocation.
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
      } else if (false_stays(model, readings[i])) {
        false_.push_back({atom, true});
      }
    }
    SolvedModel literals;
    literals.reserve(true_.size() + false_.size());
    literals.insert(literals.end(), true_.begin(), true_.end());
    literals.insert(literals.end(), false_.begin(), false_.end());
    return literals;
  }

 private:
  bool false_stays(const clingo_model_t* model, const AtomReading& reading) const {
    switch (reading.false_kept) {
      case FalseKept::kAlways: return true;
      case FalseKept::kNever: return false;
      case FalseKept::kWhenGuardHolds: return holds(control_, model, reading.guard, kFalseFailed);
    }
    return true;
  }

  const ClingoControl& control_;
  const ChosenAtoms& chosen_;
  std::vector<ModelLiteral> true_;
  std::vector<ModelLiteral> false_;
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

// append_model_symbols adds the texts of the model's symbols under `show`, guard atoms left out.
void append_model_symbols(const ClingoControl& control, const clingo_model_t* model, clingo_show_type_bitset_t show,
                          std::string_view fixed_text, bool negated, std::vector<std::string>& literals) {
  std::size_t size = 0;
  control.check(clingo_model_symbols_size(model, show, &size), fixed_text, "clingo_model_symbols_size");
  std::vector<clingo_symbol_t> symbols(size);
  control.check(clingo_model_symbols(model, show, symbols.data(), size), fixed_text, "clingo_model_symbols");
  for (clingo_symbol_t symbol : symbols) {
    if (is_guard_atom(symbol)) continue;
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

}  // namespace

SolvedModels solve_asp(const AspProgram& program, bool verbose, const AtomFilter& chosen) {
  // clingo reads NUL-terminated texts: an inner NUL would silently cut the program.
  if (program.text.find('\0') != std::string::npos || program.guard_rules.find('\0') != std::string::npos) {
    panic(concatenate({kAddFailed, ": the program text holds a NUL byte"}));
  }
  const char* const arguments[] = {"--models=0"};  // enumerate every model
  ClingoControl control(arguments, kCreateFailed);
  control.check(clingo_control_add(control.get(), "base", nullptr, 0, program.text.c_str()), kAddFailed,
                "clingo_control_add");
  if (!program.guard_rules.empty()) {
    control.check(clingo_control_add(control.get(), "base", nullptr, 0, program.guard_rules.c_str()), kAddFailed,
                  "clingo_control_add");
  }
  const char* base = nullptr;
  control.check(clingo_add_string("base", &base), kInternFailed, "clingo_add_string");
  const clingo_part_t parts[] = {{base, nullptr, 0}};
  control.check(clingo_control_ground(control.get(), parts, 1, nullptr, nullptr), kGroundFailed,
                "clingo_control_ground");

  ChosenAtoms atoms = choose_atoms(control, program, chosen);
  SolvedModels solved;
  ModelReader reader(control, atoms);
  ClingoSolveHandle handle(control, clingo_solve_mode_yield, kSolveFailed);
  for (;;) {
    control.check(clingo_solve_handle_resume(handle.get()), kResumeFailed, "clingo_solve_handle_resume");
    const clingo_model_t* model = nullptr;
    control.check(clingo_solve_handle_model(handle.get(), &model), kModelFailed, "clingo_solve_handle_model", "");
    if (model == nullptr) break;
    if (verbose) print_model(control, model);
    solved.models.push_back(reader.read(model));
  }
  handle.close(kCloseFailed);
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
