// The statement patterns, each compiled on its first use; the rule, source and target patterns
// are put together from the shared pieces, the body literal pattern from the solver atom's.
#include "language/statement_patterns.h"

#include <string>

#include "common/text.h"

namespace quorl {
namespace {

// The pieces of a solver atom. A keyword is refused where a name or an argument begins.
constexpr std::string_view kNoKeyword = R"((?!(?:and|if|not)(?![A-Za-z0-9_])))";
constexpr std::string_view kSolverName = R"(_*[a-z][A-Za-z0-9_]*)";
constexpr std::string_view kSolverArgument = R"((?:_*[a-z][A-Za-z0-9_]*|[A-Z][A-Za-z0-9_]*|0|[1-9][0-9]*))";
constexpr std::string_view kSolverBlanks = R"([ \t\r]*)";

std::string solver_atom_pattern() {
  return concatenate({kNoKeyword, kSolverName, R"((?:\()", kSolverBlanks, kNoKeyword, kSolverArgument, "(?:",
                      kSolverBlanks, ",", kSolverBlanks, kNoKeyword, kSolverArgument, ")*", kSolverBlanks, R"(\))?)"});
}

}  // namespace

const Pattern& rule_regex() {
  static const Pattern pattern(
      concatenate({kAtomPattern, R"((\s+<-\s+)", kProbabilityPattern, R"()?(\s+if\s+)", kBodyPattern, R"()?\.)"}));
  return pattern;
}

const Pattern& source_regex() {
  static const Pattern pattern(
      concatenate({kAtomPattern, R"(\s+<-\s+source\()", kTopicPattern, R"(,\s+)", kDtypePattern, R"(\)\.)"}));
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

const Pattern& probability_call_regex() {
  static const Pattern pattern(R"((?<!\w)P\()");
  return pattern;
}

const Pattern& source_kind_regex() {
  static const Pattern pattern(R"re((?<braces>\}\s*)?<-\s*source\(\s*"[^"]*"\s*,\s*(?<kind>\w+)\s*\)\s*\.\z)re");
  return pattern;
}

const Pattern& solver_atom_regex() {
  static const Pattern pattern(concatenate({R"(\A(?:)", solver_atom_pattern(), R"()\z)"}));
  return pattern;
}

const Pattern& body_literal_regex() {
  static const Pattern pattern(concatenate({R"(\G(?<literal>(?<negation>not[ \t\r]+)?(?<atom>)", solver_atom_pattern(),
                                            R"()(?:\s+(?<op>[<>])\s+(?<threshold>[+-]?\d+(?:\.\d+)?))?))",
                                            R"((?:\s*,\s*|\s+and\s+|(?<last>\s*\z)))"}));
  return pattern;
}

}  // namespace quorl
