// The statement patterns of the model language: rules, sources, targets, categorical sources,
// comparisons, the word "and" and body literals, each compiled once and shared.
//
//   Result<std::optional<Match>> target = target_regex().search("alarm -> target(\"/alarm\").");
#pragma once

#include <string_view>

#include "language/pattern.h"

namespace quorl {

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

}  // namespace quorl
