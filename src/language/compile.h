// The compile driver: a model text becomes a running runtime for one semiring: leaves and
// receiving threads for its sources, comparisons and categories, cause leaves for its
// probabilistic rules, its answer-set program solved into clauses, and the first target's
// sum-product in the circuit.
//
//   Result<SharedQuorl<LogProb>> runtime = compile_model<LogProb>(model_text, 1, false);
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "language/quorl.h"

namespace quorl {

// The refusal of a lane count of zero, an error value.
inline constexpr const char* kPositiveValueSizeMessage = "value_size needs to be positive integer greater than 0!";

// compile_model compiles `model` with `value_size` lanes; `verbose` prints the trace on standard
// output. Under ProbGradient a value_size other than 1 stops with "ProbGradient does not support
// batching (value_size must be 1, got {})" before anything is made. A failure at any stage drops
// everything made so far: no receiving thread, sender or leaf outlives it.
template <class S>
Result<SharedQuorl<S>> compile_model(std::string_view model, std::size_t value_size, bool verbose);

}  // namespace quorl
