// The choice of a semiring by name, as a model's user writes it: case folded over the ASCII
// letters only, with or without an underscore between the words, nothing trimmed.
//
//   Result<SemiringTag> tag = semiring_from_name("Max_Product");   // SemiringTag::kMaxProduct
#pragma once

#include <string>
#include <string_view>

#include "circuit/semiring.h"
#include "common/error.h"

namespace quorl {

// The name that chooses LogProb when none is given.
inline constexpr std::string_view kDefaultSemiringName = "logprob";

// semiring_from_name gives the semiring that `name` names, or the error "Unknown semiring
// '{folded name}'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient".
Result<SemiringTag> semiring_from_name(std::string_view name);

}  // namespace quorl
