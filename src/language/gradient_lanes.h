// The gradient lanes of a ProbGradient compilation: lane 0 of every value is a probability and
// lane k + 1 its derivative with respect to the leaf of index k. The lane count is fixed once
// every leaf exists, at the number of leaves + 1, and every leaf gets its seed.
//
//   refuse_gradient_batching<ProbGradient>(2);   // stops: the gradient lanes are the only lanes
//   init_gradient_slots(runtime);                // leaf 4 holding 0.9: [0.9, 0, 0, 0, 0, 1, 0, ...]
#pragma once

#include <cstddef>

#include "language/quorl.h"

namespace quorl {

// refuse_gradient_batching stops under ProbGradient with "ProbGradient does not support batching
// (value_size must be 1, got {value_size})" unless `value_size` is 1; other semirings pass.
template <class S>
void refuse_gradient_batching(std::size_t value_size);

// init_gradient_slots gives the runtime and its circuit the lane count leaves + 1 and rebuilds
// every leaf's value from its lane 0: that probability, 1.0 in lane index + 1, 0.0 elsewhere.
// Nothing is marked. Under the other semirings it does nothing.
template <class S>
void init_gradient_slots(Quorl<S>& runtime);

}  // namespace quorl
