// Atom texts and generated names: white space by the Unicode property, sanitizing by the Unicode
// classes, thresholds in their shortest round-trip digits.
#include "language/names.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/text.h"
#include "common/unicode.h"
#include "language/pattern.h"

namespace quorl {
namespace {

// The name operations run on atoms that the statement patterns cut out of valid text, so a
// failed search there is a broken invariant.
template <class T>
T searched(Result<T> result) {
  // A failed search stops the program with the pattern's own message, so every caller gets the
  // value and never an error to pass on.
  if (!result) panic(result.error().message);
  return std::move(result).value();
}

// Built once, on first use, and shared by every later call; the anchor means only the argument's
// first code point is tested.
const Pattern& uppercase_start() {
  static const Pattern pattern(R"(^\p{Uppercase})");
  return pattern;
}

// Matches one code point that is neither Alphabetic nor of a Number category, so letters with
// accents and digits of any script stay.
const Pattern& non_alphanumeric() {
  static const Pattern pattern(R"([^\p{Alphabetic}\p{N}])");
  return pattern;
}

// Any operator other than '<' gives "gt".
std::string_view op_word(char op) { return op == '<' ? "lt" : "gt"; }

// "temp(kitchen)" becomes "temp_kitchen_" and then "temp_kitchen" once the trailing underscore is
// trimmed.
std::string sanitized_trimmed(std::string_view text) {
  std::string sanitized;
  sanitize_name(text, sanitized);
  return std::string(trim_underscores(sanitized));
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [code_point, length] = decode_utf8(text, 0);
    // A malformed byte (length 0) ends the trim, as does the first code point that is not white
    // space.
    if (length == 0 || !is_white_space(code_point)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    // Steps back over continuation bytes (10xxxxxx), at most three, to the first byte of the last
    // code point: for "a" followed by 0xC2 0xA0, begin stops at 0xC2.
    while (begin > 0 && text.size() - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const auto [code_point, length] = decode_utf8(text, begin);
    // When the decoded code point does not end exactly at the text's end, the tail is malformed
    // and stays.
    if (length != text.size() - begin || !is_white_space(code_point)) break;
    text.remove_suffix(length);
  }
  return text;
}

// "temp( a , b )" gives "temp(a,b)"; white space inside the parentheses goes too.
std::string canonical_atom(std::string_view atom) {
  std::string canonical;
  canonical.reserve(atom.size());
  for (std::size_t at = 0; at < atom.size();) {
    const auto [code_point, length] = decode_utf8(atom, at);
    const std::size_t size = length == 0 ? 1 : length;  // a malformed byte stays as it is
    if (length == 0 || !is_white_space(code_point)) canonical.append(atom, at, size);
    at += size;
  }
  return canonical;
}

// Without '(', find gives npos and the whole atom is the predicate.
std::string_view atom_predicate(std::string_view atom) { return atom.substr(0, atom.find('(')); }

std::vector<std::string_view> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    // Text without a separator still gives one piece, so "" gives {""} and "a,,b" gives "a", "",
    // "b".
    pieces.push_back(trim_white_space(text.substr(0, at)));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> split_outside_parentheses(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t depth = 0, start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && depth > 0) {
      --depth;
    } else if (text[i] == separator && depth == 0) {
      pieces.push_back(trim_white_space(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last piece is always pushed: "f(a, b), g" split at ',' gives "f(a, b)" and "g".
  pieces.push_back(trim_white_space(text.substr(start)));
  return pieces;
}

std::optional<std::vector<std::string_view>> atom_arguments(std::string_view atom) {
  const std::size_t open = atom.find('(');
  const std::size_t close = atom.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // "f()" gives one empty piece, while atom_arity counts it as 0.
  return split_trimmed(atom.substr(open + 1, close - open - 1), ',');
}

bool is_variable(std::string_view argument) {
  // "X" and "Kitchen" are variables; "x" and "_X" are not, since '_' is not Uppercase.
  return !argument.empty() && searched(uppercase_start().search(argument)).has_value();
}

bool contains_variables(std::string_view atom) {
  const std::size_t open = atom.find('(');
  // An atom without arguments is tested whole: "X" gives true, "smoke" false.
  if (open == std::string_view::npos) return is_variable(atom);
  // Up to, not including, the last character: the closing parenthesis of a well-formed atom.
  std::string_view inner = atom.substr(open + 1);
  if (!inner.empty()) inner.remove_suffix(1);
  for (std::string_view argument : split_trimmed(inner, ',')) {
    if (is_variable(argument)) return true;
  }
  return false;
}

void sanitize_name(std::string_view text, std::string& out) {
  // Each matching code point becomes a single '_': "f(a, b)" gives "f_a__b_".
  out += searched(non_alphanumeric().replace_all(text, "_"));
}

std::string_view trim_underscores(std::string_view text) {
  const std::size_t first = text.find_first_not_of('_');
  // Empty or all-underscore text gives an empty view at its end.
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of('_') - first + 1);
}

std::string threshold_text(double threshold) {
  if (std::isnan(threshold)) return "nan";
  std::string out;
  if (threshold < 0.0) out = "neg";
  threshold = std::fabs(threshold);  // -0.0 too, which is named as 0
  if (std::isinf(threshold)) return out + "inf";
  // Scientific form gives the shortest round-trip digits; the fixed form of to_chars would
  // write the exact binary value of large numbers (1e23 as 99999999999999991611392).
  char buffer[32];
  // Without a precision, to_chars writes the shortest form that reads back as the same double,
  // such as "1.5e+00" or "5e-02".
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, threshold, std::chars_format::scientific);
  if (written.ec != std::errc()) panic("threshold_text: no room for the digits");
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  // The digits after '.' up to 'e' follow the first digit: "1.5e+00" gives "15"; a one-digit form
  // such as "5e-02" has no '.'.
  if (e > 1) digits += scientific.substr(2, e - 2);
  std::string_view exponent_text = scientific.substr(e + 1);
  const bool negative_exponent = exponent_text.front() == '-';
  exponent_text.remove_prefix(1);  // the exponent's sign, always written
  int exponent = 0;
  // The digits after the sign are always present, so the result of from_chars is not checked.
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;
  // The decimal point stands `point` digits after the first digit.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // 0.05 gives "5e-02", so point is -1: "0_", one zero, then "5", making "0_05".
  if (point <= 0) {
    out += "0_";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    // 1.5 gives digits "15" with point 1: "1", '_', "5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '_';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string ground_comparison_name(std::string_view atom, char op, double threshold) {
  // "temp( a , b )" with '>' and 0.05: the canonical "temp(a,b)", sanitized "temp_a_b", so
  // "temp_a_b_gt_0_05".
  return concatenate({sanitized_trimmed(canonical_atom(atom)), "_", op_word(op), "_", threshold_text(threshold)});
}

std::string variable_comparison_name(std::string_view predicate, char op, double threshold) {
  // "temp" with '>' and 50 gives "quorl_temp_gt_50"; the predicate is taken as written.
  return concatenate({kReservedPrefix, predicate, "_", op_word(op), "_", threshold_text(threshold)});
}

std::optional<Comparison> ground_comparison(const Comparison& comparison, std::string_view ground_atom) {
  // A comparison without variables gives none, even for a matching atom.
  if (!comparison.has_variables) return std::nullopt;
  // Predicates are compared as written before the first '(', so "temp (X)" does not apply to
  // "temp(k)".
  if (atom_predicate(comparison.atom) != atom_predicate(ground_atom)) return std::nullopt;
  const auto pattern_arguments = atom_arguments(comparison.atom);
  const auto ground_arguments = atom_arguments(ground_atom);
  if (!pattern_arguments || !ground_arguments || pattern_arguments->size() != ground_arguments->size()) {
    return std::nullopt;
  }
  for (std::size_t k = 0; k < pattern_arguments->size(); ++k) {
    const std::string_view argument = (*pattern_arguments)[k];
    // "temp(X, kitchen)" applies to "temp(a, kitchen)" but not to "temp(a, hall)".
    if (!is_variable(argument) && argument != (*ground_arguments)[k]) return std::nullopt;
  }
  return Comparison{
      .atom = std::string(ground_atom),
      .name = ground_comparison_name(ground_atom, comparison.op, comparison.threshold),
      .threshold = comparison.threshold,
      .op = comparison.op,
      .has_variables = false,
  };
}

std::string cause_name(std::string_view head, std::size_t n) {
  // The head is sanitized but not canonical: "f(a, b)" with 0 gives "f_a__b_cause_0".
  return sanitized_trimmed(head) + "_cause_" + std::to_string(n);
}

// "alarm(H)" with 2 gives "alarm_cause_2".
std::string predicate_cause_name(std::string_view head, std::size_t n) { return cause_name(atom_predicate(head), n); }

std::string rule_to_asp(const Rule& rule) {
  std::string line;
  // A head "a" with a probability and literals "b" and "not c" gives "{a} :- b, not c.\n"; without
  // literals, "{a}.\n".
  if (rule.probability) {
    line = concatenate({"{", rule.head, "}"});
  } else {
    line = rule.head;
  }
  for (std::size_t k = 0; k < rule.literals.size(); ++k) {
    line += k == 0 ? " :- " : ", ";
    line += rule.literals[k];
  }
  line += ".\n";
  return line;
}

std::string_view strip_not_prefix(std::string_view literal) {
  // A rule body may write any blanks after "not", as the solver reads them.
  const auto negated = [](std::string_view text) {
    // The length test keeps a lone "not", and the blank test keeps "nothing"; "not not a" loses
    // both prefixes.
    return text.size() > 3 && text.starts_with("not") &&
           (text[3] == ' ' || text[3] == '\t' || text[3] == '\r' || text[3] == '\n');
  };
  while (negated(literal)) literal.remove_prefix(4);
  return literal;
}

bool is_measured(DataType dtype) { return dtype == DataType::kDensity || dtype == DataType::kNumber; }

bool is_comparison_literal(const Rule& rule, std::string_view literal) {
  // With no comparisons the literal is not canonicalized at all.
  if (rule.comparisons.empty()) return false;
  // Here the literal is trimmed before "not" is stripped: "not temp_k_gt_50" matches a comparison
  // named "temp_k_gt_50".
  const std::string atom = canonical_atom(strip_not_prefix(trim_white_space(literal)));
  return std::ranges::any_of(rule.comparisons,
                             [&](const Comparison& comparison) { return canonical_atom(comparison.name) == atom; });
}

std::string signature_key(std::string_view name, std::size_t arity) {
  return concatenate({name, "/", std::to_string(arity)});
}

std::size_t atom_arity(std::string_view atom) {
  // As atom_arguments splits, counted without making the pieces.
  const std::size_t open = atom.find('(');
  const std::size_t close = atom.rfind(')');
  // Without both parentheses in order the atom has no arguments.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return 0;
  const std::string_view inner = atom.substr(open + 1, close - open - 1);
  // Blanks alone between the parentheses count as no argument, so "f( )" has arity 0.
  if (trim_white_space(inner).empty()) return 0;
  // Every ',' between the first '(' and the last ')' counts: "f(a, b, c)" gives 1 + 2 = 3.
  return 1 + static_cast<std::size_t>(std::ranges::count(inner, ','));
}

std::string atom_signature(std::string_view atom) {
  std::string_view predicate = trim_white_space(atom_predicate(atom));
  // Only a predicate with blanks or other characters outside ASCII inside needs the canonical form.
  const bool plain = std::ranges::all_of(
      predicate, [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r'); });
  // "f (a, b)" trims to the plain "f" and gives "f/2"; "my pred(a)" is not plain and gives
  // "mypred/1".
  return signature_key(plain ? std::string(predicate) : canonical_atom(predicate), atom_arity(atom));
}

bool is_user_atom(const SourceSignatures& source_signatures, std::string_view literal) {
  const std::string_view atom = trim_white_space(strip_not_prefix(literal));
  // A literal on a source's name and arity is not the model's own: with a source temp/1, "not
  // temp(k)" gives false.
  if (source_signatures.contains(atom_signature(atom))) return false;
  // The prefix is tested on the trimmed text, not the canonical one.
  return !atom.starts_with(kReservedPrefix);
}

void collect_source_signatures(std::span<const Source> sources, SourceSignatures& out) {
  // Sources with the same name and arity add one entry; the entries already in `out` stay.
  for (const Source& source : sources) out.insert(atom_signature(source.atom));
}

}  // namespace quorl
