#include "language/semiring_choice.h"

#include "common/text.h"

namespace quorl {
namespace {

struct SemiringName {
  std::string_view name;
  SemiringTag tag;
};

constexpr SemiringName kNames[] = {
    {"logprob", SemiringTag::kLogProb},       {"log_prob", SemiringTag::kLogProb},
    {"maxproduct", SemiringTag::kMaxProduct}, {"max_product", SemiringTag::kMaxProduct},
    {"fuzzy", SemiringTag::kFuzzy},           {"boolean", SemiringTag::kBoolean},
    {"probgradient", SemiringTag::kProbGradient}, {"prob_gradient", SemiringTag::kProbGradient},
};

}  // namespace

Result<SemiringTag> semiring_from_name(std::string_view name) {
  const std::string folded = ascii_lowercase(name);
  for (const SemiringName& entry : kNames) {
    if (entry.name == folded) return entry.tag;
  }
  return Error{ErrorKind::kRuntime,
               "Unknown semiring '" + folded + "'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient"};
}

}  // namespace quorl
