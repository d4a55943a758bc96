/*
 * Maps a user's semiring name to its SemiringTag through a fixed table of accepted spellings. Each
 * two-word name has one spelling with an underscore and one without. A compile-time check stops
 * the build when some tag has no spelling. Lookup lowercases the name and compares it with each
 * entry in table order.
 */
#include "language/semiring_choice.h"

#include <algorithm>
#include <cstddef>

#include "common/text.h"

namespace quorl {
namespace {

struct SemiringName {
  std::string_view name;
  SemiringTag tag;
};

// clang-format off
constexpr SemiringName kNames[] = {
    {"logprob", SemiringTag::kLogProb},       {"log_prob", SemiringTag::kLogProb},
    {"maxproduct", SemiringTag::kMaxProduct}, {"max_product", SemiringTag::kMaxProduct},
    {"fuzzy", SemiringTag::kFuzzy},           {"boolean", SemiringTag::kBoolean},
    {"probgradient", SemiringTag::kProbGradient}, {"prob_gradient", SemiringTag::kProbGradient},
};
// clang-format on

constexpr bool names_every_semiring() {
  // Example: with kCount 5, tags 0 to 4 are each checked, and a tag absent from kNames fails the
  // static_assert below.
  for (std::size_t tag = 0; tag < static_cast<std::size_t>(SemiringTag::kCount); ++tag) {
    const auto names_tag = [&](const SemiringName& entry) { return static_cast<std::size_t>(entry.tag) == tag; };
    if (std::ranges::none_of(kNames, names_tag)) return false;
  }
  return true;
}
static_assert(names_every_semiring(), "kNames must name every SemiringTag");

}  // namespace

Result<SemiringTag> semiring_from_name(std::string_view name) {
  // Only the case is folded, so "max product" or " logprob" still fail.
  const std::string folded = ascii_lowercase(name);
  for (const SemiringName& entry : kNames) {
    if (entry.name == folded) return entry.tag;
  }
  // The message quotes the folded name, so "FOO" is reported as 'foo'.
  return Error{ErrorKind::kRuntime,
               "Unknown semiring '" + folded + "'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient"};
}

}  // namespace quorl
