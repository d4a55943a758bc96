// PCRE2-backed patterns, the statement patterns of the model language, and the operations that
// name and ground atoms.
#include "language/matching.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <new>
#include <system_error>
#include <utility>

namespace quorl {
namespace {

// UTS #18 word characters. PCRE2's own \w (letters, numbers, '_') takes in superscript digits
// and letter-like numbers but leaves out marks, connector punctuation and joiners.
constexpr std::string_view kWordClass = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
// PCRE2's \s still counts U+180E, which left the White_Space property in Unicode 6.3.
constexpr std::string_view kSpaceClass = R"(\p{White_Space})";

// expand_classes writes out `\w` and `\s` of a pattern source, within character classes too.
std::string expand_classes(std::string_view source) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      const char escaped = source[++i];
      if (escaped == 'w') {
        if (in_class) {
          out += kWordClass;
        } else {
          out += '[';
          out += kWordClass;
          out += ']';
        }
      } else if (escaped == 's') {
        out += kSpaceClass;
      } else {
        out += c;
        out += escaped;
      }
      continue;
    }
    out += c;
    if (!in_class && c == '[') {
      in_class = true;
      // A ']' right after the opening '[' (or '[^') is a member, not the end of the class.
      if (i + 1 < source.size() && source[i + 1] == '^') out += source[++i];
      if (i + 1 < source.size() && source[i + 1] == ']') out += source[++i];
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

std::string engine_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// match_failure turns a failed search into its Error; failures that no input can cause stop.
Error match_failure(int code, std::string_view subject) {
  if (code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  if (code <= PCRE2_ERROR_UTF8_ERR1 && code >= PCRE2_ERROR_UTF8_ERR21) {
    return Error{ErrorKind::kRuntime, "Model text is not valid UTF-8: " + engine_message(code)};
  }
  if (code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT || code == PCRE2_ERROR_HEAPLIMIT) {
    return Error{ErrorKind::kRuntime,
                 "Statement too complex to match (" + engine_message(code) + "): " + std::string(subject)};
  }
  panic("Pattern match failed: " + engine_message(code));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

MatchData new_match_data(const pcre2_code* code) {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) throw std::bad_alloc();
  return MatchData(data);
}

// run searches `subject` from `start`. The machine code keeps its backtracking on a small
// fixed stack; a search that outgrows it is run again by the interpreter, whose limits are wider.
int run(const pcre2_code* code, std::string_view subject, std::size_t start, std::uint32_t options,
        pcre2_match_data* data) {
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code, text, subject.size(), start, options, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code, text, subject.size(), start, options | PCRE2_NO_JIT, data, nullptr);
  }
  return rc;
}

// match_offsets copies the group offsets of a search that gave `rc` > 0. Pairs past the highest
// group set are not written by the engine, so they are marked unset here.
std::vector<std::size_t> match_offsets(pcre2_match_data* data, int rc) {
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::vector<std::size_t> offsets(2 * pcre2_get_ovector_count(data), PCRE2_UNSET);
  std::copy(ovector, ovector + 2 * static_cast<std::size_t>(rc), offsets.begin());
  return offsets;
}

struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

// next_character gives the offset of the character after the one starting at `offset`.
std::size_t next_character(std::string_view text, std::size_t offset) {
  ++offset;
  while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  return offset;
}

// decode reads the UTF-8 character starting at `offset`: its code point and byte length, or a
// length of 0 for a malformed sequence.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  std::size_t length;
  char32_t code_point;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return {0, 0};
  }
  if (offset + length > text.size()) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[offset + k]);
    if ((byte & 0xC0) != 0x80) return {0, 0};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, length};
}

// The Unicode White_Space property, stable since Unicode 6.3.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string concatenate(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

// The name operations run on atoms that the statement patterns cut out of valid text, so a
// failed search there is a broken invariant.
template <class T>
T searched(Result<T> result) {
  if (!result) panic(result.error().message);
  return std::move(result).value();
}

const Pattern& uppercase_start() {
  static const Pattern pattern(R"(^\p{Uppercase})");
  return pattern;
}

const Pattern& non_alphanumeric() {
  static const Pattern pattern(R"([^\p{Alphabetic}\p{N}])");
  return pattern;
}

std::string_view op_word(char op) { return op == '<' ? "lt" : "gt"; }

std::string sanitized_trimmed(std::string_view text) {
  std::string sanitized;
  sanitize_name(text, sanitized);
  return std::string(trim_underscores(sanitized));
}

}  // namespace

// ---- Match and Pattern ----

std::optional<std::string_view> Match::group_at(std::size_t number) const {
  const std::size_t start = offsets_[2 * number];
  if (start == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(start, offsets_[2 * number + 1] - start);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  const std::string terminated(name);
  const int number = pcre2_substring_number_from_name(
      pattern_->code_.get(), reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
  if (number < 0) panic("Pattern has no group named '" + terminated + "'");
  return group_at(static_cast<std::size_t>(number));
}

void Pattern::CodeDeleter::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

Pattern::Pattern(std::string_view source) : compiled_source_(expand_classes(source)) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
      pcre2_compile_context_create(nullptr));
  if (context == nullptr) throw std::bad_alloc();
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled_source_.data()), compiled_source_.size(),
                            PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, context.get()));
  if (code_ == nullptr) {
    panic("Pattern failed to compile at offset " + std::to_string(error_offset) + ": " +
          engine_message(error_code) + ": " + compiled_source_);
  }
  // Machine code where the platform allows it; searches fall back to the interpreter otherwise.
  pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() = default;

Result<std::optional<Match>> Pattern::search(std::string_view subject) const {
  MatchData data = new_match_data(code_.get());
  const int rc = run(code_.get(), subject, 0, 0, data.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>();
  if (rc < 0) return match_failure(rc, subject);
  return std::optional<Match>(Match(this, subject, match_offsets(data.get(), rc)));
}

Result<std::vector<Match>> Pattern::find_all(std::string_view subject) const {
  MatchData data = new_match_data(code_.get());
  std::vector<Match> matches;
  std::size_t start = 0;
  std::uint32_t options = 0;
  std::uint32_t utf_checked = 0;  // the text is checked once, by the first search
  for (;;) {
    const int rc = run(code_.get(), subject, start, options | utf_checked, data.get());
    utf_checked = PCRE2_NO_UTF_CHECK;
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (options == 0) break;
      // No non-empty match where the last empty one stood: step one character and go on.
      start = next_character(subject, start);
      options = 0;
      continue;
    }
    if (rc < 0) return match_failure(rc, subject);
    std::vector<std::size_t> offsets = match_offsets(data.get(), rc);
    const std::size_t match_begin = offsets[0];
    const std::size_t match_end = offsets[1];
    matches.push_back(Match(this, subject, std::move(offsets)));
    if (match_begin == match_end) {
      if (match_end == subject.size()) break;
      options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    } else {
      options = 0;
    }
    start = match_end;
  }
  return matches;
}

Result<std::string> Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
  Result<std::vector<Match>> matches = find_all(subject);
  QUORL_TRY(matches);
  std::string out;
  std::size_t copied = 0;
  for (const Match& match : *matches) {
    out.append(subject, copied, match.begin() - copied);
    out += replacement;
    copied = match.end();
  }
  out.append(subject, copied);
  return out;
}

// ---- The statement patterns ----

const Pattern& rule_regex() {
  static const Pattern pattern(concatenate(
      {kAtomPattern, R"((\s+<-\s+)", kProbabilityPattern, R"()?(\s+if\s+)", kBodyPattern, R"()?\.)"}));
  return pattern;
}

const Pattern& source_regex() {
  static const Pattern pattern(concatenate(
      {kAtomPattern, R"(\s+<-\s+source\()", kTopicPattern, R"(,\s+)", kDtypePattern, R"(\)\.)"}));
  return pattern;
}

const Pattern& target_regex() {
  static const Pattern pattern(concatenate({kAtomPattern, R"(\s+->\s+target\()", kTopicPattern, R"(\)\.)"}));
  return pattern;
}

const Pattern& categorical_regex() {
  static const Pattern pattern(
      R"re(\{(?<categories>[^}]+)\}\s+<-\s+source\("(?<topic>(?:\/\w+)+)",\s+Categorical\)\.)re");
  return pattern;
}

const Pattern& comparison_regex() {
  static const Pattern pattern(
      R"((?<comp_atom>\w+(?:\([\w\s,]+\))?)\s+(?<comp_op>[<>])\s+(?<comp_threshold>[+-]?\d+(?:\.\d+)?))");
  return pattern;
}

const Pattern& and_regex() {
  static const Pattern pattern(R"((?<!\w)and(?!\w))");
  return pattern;
}

const Pattern& literal_regex() {
  static const Pattern pattern(R"((?<literal>(not\s+)?\w+(\([\w\s,]+\))?))");
  return pattern;
}

// ---- Atom texts and generated names ----

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [code_point, length] = decode(text, 0);
    if (length == 0 || !is_white_space(code_point)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    while (begin > 0 && text.size() - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const auto [code_point, length] = decode(text, begin);
    if (length != text.size() - begin || !is_white_space(code_point)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view atom_predicate(std::string_view atom) { return atom.substr(0, atom.find('(')); }

std::vector<std::string_view> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(trim_white_space(text.substr(0, at)));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::vector<std::string_view>> atom_arguments(std::string_view atom) {
  const std::size_t open = atom.find('(');
  const std::size_t close = atom.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return split_trimmed(atom.substr(open + 1, close - open - 1), ',');
}

bool is_variable(std::string_view argument) {
  return !argument.empty() && searched(uppercase_start().search(argument)).has_value();
}

bool contains_variables(std::string_view atom) {
  const std::size_t open = atom.find('(');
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
  out += searched(non_alphanumeric().replace_all(text, "_"));
}

std::string_view trim_underscores(std::string_view text) {
  const std::size_t first = text.find_first_not_of('_');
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
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, threshold, std::chars_format::scientific);
  if (written.ec != std::errc()) panic("threshold_text: no room for the digits");
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  if (e > 1) digits += scientific.substr(2, e - 2);
  std::string_view exponent_text = scientific.substr(e + 1);
  const bool negative_exponent = exponent_text.front() == '-';
  exponent_text.remove_prefix(1);  // the exponent's sign, always written
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;
  // The decimal point stands `point` digits after the first digit.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0_";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '_';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string ground_comparison_name(std::string_view atom, char op, double threshold) {
  return concatenate({sanitized_trimmed(atom), "_", op_word(op), "_", threshold_text(threshold)});
}

std::string variable_comparison_name(std::string_view predicate, char op, double threshold) {
  return concatenate({kReservedPrefix, predicate, "_", op_word(op), "_", threshold_text(threshold)});
}

std::optional<Comparison> ground_comparison(const Comparison& comparison, std::string_view ground_atom) {
  if (!comparison.has_variables) return std::nullopt;
  if (atom_predicate(comparison.atom) != atom_predicate(ground_atom)) return std::nullopt;
  const auto pattern_arguments = atom_arguments(comparison.atom);
  const auto ground_arguments = atom_arguments(ground_atom);
  if (!pattern_arguments || !ground_arguments || pattern_arguments->size() != ground_arguments->size()) {
    return std::nullopt;
  }
  for (std::size_t k = 0; k < pattern_arguments->size(); ++k) {
    const std::string_view argument = (*pattern_arguments)[k];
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
  return sanitized_trimmed(head) + "_cause_" + std::to_string(n);
}

std::string predicate_cause_name(std::string_view head, std::size_t n) {
  return cause_name(atom_predicate(head), n);
}

std::string rule_to_asp(const Rule& rule) {
  std::string line;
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
  while (literal.starts_with("not ")) literal.remove_prefix(4);
  return literal;
}

bool is_user_atom(const SourcePredicates& source_predicates, std::string_view literal) {
  const std::string_view atom = strip_not_prefix(literal);
  if (source_predicates.contains(atom_predicate(atom))) return false;
  return !atom.starts_with(kReservedPrefix);
}

void collect_source_predicates(std::span<const Source> sources, SourcePredicates& out) {
  for (const Source& source : sources) out.emplace(atom_predicate(source.atom));
}

}  // namespace quorl
