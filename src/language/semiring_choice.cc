#include "language/semiring_choice.h"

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

std::string ascii_lower(std::string_view text) {
  std::string folded(text);
  // Bytes of multi-byte UTF-8 sequences lie above 0x7f and are never touched.
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

Result<SemiringTag> semiring_from_name(std::string_view name) {
  const std::string folded = ascii_lower(name);
  for (const SemiringName& entry : kNames) {
    if (entry.name == folded) return entry.tag;
  }
  return Error{ErrorKind::kRuntime,
               "Unknown semiring '" + folded + "'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient"};
}

}  // namespace quorl
