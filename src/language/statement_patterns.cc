// The statement patterns, each compiled on its first use; the rule, source and target patterns
// are put together from the shared pieces.
#include "language/statement_patterns.h"

#include "common/text.h"

namespace quorl {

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

}  // namespace quorl
