// The texts of atoms (predicates, arguments, variables) and the names generated from them for
// comparisons and rule causes, as pure functions.
//
//   ground_comparison_name("temp(kitchen)", '<', 1.5)   // "temp_kitchen_lt_1_5"
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "language/concepts.h"

namespace quorl {

// kReservedPrefix begins every generated atom name that stands for a comparison with variables;
// atoms that begin with it are never the model's own.
inline constexpr std::string_view kReservedPrefix = "quorl_";

// trim_white_space removes Unicode white space from both ends of `text`.
std::string_view trim_white_space(std::string_view text);

// canonical_atom is the atom's text without white space, as the solver writes atoms: atoms are
// matched and comparisons named by it, so that spellings that differ only in blanks are one atom.
std::string canonical_atom(std::string_view atom);

// split_trimmed splits `text` at every `separator` and trims white space from each piece; empty
// pieces stay.
std::vector<std::string_view> split_trimmed(std::string_view text, char separator);
// split_outside_parentheses is split_trimmed that splits only where no "(" is open, so that an
// atom with arguments, such as f(a, b), stays one piece.
std::vector<std::string_view> split_outside_parentheses(std::string_view text, char separator);

// atom_predicate gives the text before the first '(' of `atom`, or the whole atom.
std::string_view atom_predicate(std::string_view atom);

// atom_arguments gives the texts between the first '(' and the last ')' of `atom`, split at
// every ',' and trimmed of white space (empty pieces included), or none when the atom lacks
// either parenthesis.
std::optional<std::vector<std::string_view>> atom_arguments(std::string_view atom);

// is_variable tells whether an argument is a variable: its first character is uppercase.
bool is_variable(std::string_view argument);

// contains_variables tells whether some argument of `atom` is a variable, or, for an atom
// without an argument list, whether the atom itself is one.
bool contains_variables(std::string_view atom);

// sanitize_name appends `text` to `out` with every character that is neither alphabetic nor
// numeric replaced by '_'.
void sanitize_name(std::string_view text, std::string& out);

// trim_underscores removes every '_' from both ends of `text`.
std::string_view trim_underscores(std::string_view text);

// threshold_text writes a threshold as its shortest round-trip decimal digits in positional
// form, with '_' for the decimal point: 50.0 gives "50", 1.5 gives "1_5", 1e21 gives "1" and
// 21 zeros, infinity "inf". A negative threshold gives "neg" and the text of its magnitude; -0.0
// gives "0".
std::string threshold_text(double threshold);

// ground_comparison_name names a comparison of an atom without variables:
// "{sanitized canonical atom}_{lt|gt}_{threshold}".
std::string ground_comparison_name(std::string_view atom, char op, double threshold);

// variable_comparison_name names a comparison with variables by its predicate, unsanitized:
// "quorl_{predicate}_{lt|gt}_{threshold}".
std::string variable_comparison_name(std::string_view predicate, char op, double threshold);

// ground_comparison instantiates a comparison with variables for `ground_atom`: the two atoms
// must share predicate and argument count, and every non-variable argument of the comparison's
// atom must equal the ground atom's argument. Gives none when it does not apply.
std::optional<Comparison> ground_comparison(const Comparison& comparison, std::string_view ground_atom);

// cause_name names the cause atom of probabilistic rule number `n` of a head without variables.
std::string cause_name(std::string_view head, std::size_t n);

// predicate_cause_name names the cause atom of probabilistic rule number `n` of a head with
// variables, by the head's predicate.
std::string predicate_cause_name(std::string_view head, std::size_t n);

// rule_to_asp writes a rule as one line of answer-set program text: the head (in braces when
// the rule has a probability), " :- " and the literals joined by ", " when there are any, ".\n".
std::string rule_to_asp(const Rule& rule);

// strip_not_prefix drops every leading "not" and the one blank after it (a space, a tab, a
// carriage return or a line feed) from a literal; further blanks stay.
std::string_view strip_not_prefix(std::string_view literal);

// is_measured tells whether a source of `dtype` is observed only through its comparisons: Number
// and Density sources.
bool is_measured(DataType dtype);

// is_comparison_literal tells whether a body literal, "not" aside, stands for one of its rule's
// comparisons (Comparison::name, blanks aside).
bool is_comparison_literal(const Rule& rule, std::string_view literal);

// signature_key writes a predicate and a number of arguments as the solver tells atoms apart:
// "name/arity".
std::string signature_key(std::string_view name, std::size_t arity);

// atom_arity is the number of arguments of an atom as the solver counts them: f(a, b) has 2, and
// f and f() have none.
std::size_t atom_arity(std::string_view atom);

// atom_signature is the signature_key of an atom, white space ignored: f(a, b) gives "f/2".
std::string atom_signature(std::string_view atom);

// SourceSignatures is the set of the atom_signatures of a model's sources.
using SourceSignatures = HashSet<std::string>;

// is_user_atom tells whether a literal's atom is one of the model's own: neither of a source's
// name and arity nor generated (beginning with kReservedPrefix).
bool is_user_atom(const SourceSignatures& source_signatures, std::string_view literal);

// collect_source_signatures inserts the atom_signature of every source's atom into `out`.
void collect_source_signatures(std::span<const Source> sources, SourceSignatures& out);

}  // namespace quorl
