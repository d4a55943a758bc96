// Patterns of the model language and the generated names of atoms.
//
// `Pattern` wraps one compiled PCRE2 expression (UTF-8, Unicode classes, LF newlines) that is
// shared read-only by every thread; each search owns its own match data. The name operations
// below are pure functions over atom texts.
//
//   ground_comparison_name("temp(kitchen)", '<', 1.5)   // "temp_kitchen_lt_1_5"
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "language/concepts.h"

struct pcre2_real_code_8;

namespace quorl {

class Pattern;

// Match is one match of a Pattern: the whole match and its capture groups, as views into the
// searched text, which must outlive the Match.
class Match {
 public:
  std::string_view text() const { return group_at(0).value(); }
  std::size_t begin() const { return offsets_[0]; }
  std::size_t end() const { return offsets_[1]; }

  // group gives the text of the group called `name`, or none when that group took no part in
  // the match (a group that matched empty text gives the empty text). Naming a group that the
  // pattern does not have is a programming error and stops.
  std::optional<std::string_view> group(std::string_view name) const;

 private:
  friend class Pattern;
  Match(const Pattern* pattern, std::string_view subject, std::vector<std::size_t> offsets)
      : pattern_(pattern), subject_(subject), offsets_(std::move(offsets)) {}
  std::optional<std::string_view> group_at(std::size_t number) const;

  const Pattern* pattern_;
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start and end of group 0, 1, ...; unset groups hold ~0
};

// Pattern is a compiled regular expression. In its source text `\w` stands for a Unicode word
// character (alphabetic, mark, decimal digit, connector punctuation, joiner) and `\s` for a
// Unicode white-space character, inside character classes as well; `\d` is a Unicode decimal
// digit and `.` any character but a line feed. Searches are unanchored and leftmost-first.
//
// Searching fails, as an Error of kind kRuntime, only on text that is not valid UTF-8 or that
// exhausts the engine's match limits; any other engine failure is a broken invariant and stops.
class Pattern {
 public:
  // Compiles `source`; a source that does not compile stops, since every pattern is fixed text.
  explicit Pattern(std::string_view source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // search gives the first match in `subject`, or none.
  Result<std::optional<Match>> search(std::string_view subject) const;
  // find_all gives the successive non-overlapping matches in `subject`, left to right.
  Result<std::vector<Match>> find_all(std::string_view subject) const;
  // replace_all gives `subject` with every match of find_all replaced by `replacement`, taken
  // literally.
  Result<std::string> replace_all(std::string_view subject, std::string_view replacement) const;

  // The source as compiled, with `\w` and `\s` written out.
  const std::string& compiled_source() const { return compiled_source_; }

 private:
  friend class Match;
  struct CodeDeleter {
    void operator()(pcre2_real_code_8* code) const;
  };

  std::string compiled_source_;
  std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
};

// The pieces of the statement patterns, as the language defines them.
inline constexpr std::string_view kAtomPattern = R"((?<atom>\w+(\([\w\s,]+\))?))";
inline constexpr std::string_view kProbabilityPattern = R"(P\((?<probability>[01][.]\d+)\))";
inline constexpr std::string_view kBodyPattern = R"((?<body>.+))";
inline constexpr std::string_view kTopicPattern = R"re("(?<topic>(?:\/\w+)+)")re";
inline constexpr std::string_view kDtypePattern = R"((?<dtype>Probability|Density|Number|Boolean))";

// The seven shared patterns, each compiled on its first use in the process and then shared by
// every thread. The rule, source and target patterns are concatenated from the pieces above.
const Pattern& rule_regex();
const Pattern& source_regex();
const Pattern& target_regex();
const Pattern& categorical_regex();
const Pattern& comparison_regex();
// and_regex matches the word "and" standing alone: no word character directly before or after.
const Pattern& and_regex();
const Pattern& literal_regex();

// kReservedPrefix begins every generated atom name that stands for a comparison with variables;
// atoms that begin with it are never the model's own.
inline constexpr std::string_view kReservedPrefix = "quorl_";

// trim_white_space removes Unicode white space from both ends of `text`.
std::string_view trim_white_space(std::string_view text);

// split_trimmed splits `text` at every `separator` and trims white space from each piece; empty
// pieces stay.
std::vector<std::string_view> split_trimmed(std::string_view text, char separator);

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
// "{sanitized atom}_{lt|gt}_{threshold}".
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

// strip_not_prefix drops every leading "not " (one blank) from a literal.
std::string_view strip_not_prefix(std::string_view literal);

// SourcePredicates is the set of the predicates of a model's sources.
using SourcePredicates = HashSet<std::string>;

// is_user_atom tells whether a literal's atom is one of the model's own: neither of a source
// predicate nor generated (beginning with kReservedPrefix).
bool is_user_atom(const SourcePredicates& source_predicates, std::string_view literal);

// collect_source_predicates inserts the predicate of every source's atom into `out`.
void collect_source_predicates(std::span<const Source> sources, SourcePredicates& out);

}  // namespace quorl
