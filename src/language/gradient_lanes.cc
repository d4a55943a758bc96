/*
 * Gives the ProbGradient semiring a lane count taken from its reactive circuit, and refuses any
 * other value size for that semiring. Other semirings pass unchanged.
 */
#include "language/gradient_lanes.h"

#include <string>

namespace quorl {

template <class S>
Status refuse_gradient_batching(std::size_t value_size) {
  // if constexpr drops this branch at compile time for other semirings, so they always return
  // success.
  if constexpr (S::tag == SemiringTag::kProbGradient) {
    if (value_size != 1) {
      return Error{ErrorKind::kValue, "ProbGradient does not support batching (value_size must be 1, got " +
                                          std::to_string(value_size) + ")"};
    }
  }
  return {};
}

template <class S>
void init_gradient_slots(Quorl<S>& runtime) {
  if constexpr (S::tag == SemiringTag::kProbGradient) {
    runtime.value_size = runtime.channel_manager.reactive_circuit->lock()->give_gradient_lanes();
  } else {
    // Marks the parameter as used for semirings that have no gradient lanes.
    static_cast<void>(runtime);
  }
}

// The templates are defined here rather than in the header, so each semiring needs an explicit
// instantiation.
#define QUORL_INSTANTIATE_GRADIENT_LANES(S)                 \
  template Status refuse_gradient_batching<S>(std::size_t); \
  template void init_gradient_slots<S>(Quorl<S>&);
QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_GRADIENT_LANES)
#undef QUORL_INSTANTIATE_GRADIENT_LANES

}  // namespace quorl
