// The gradient lanes of a ProbGradient compilation: lane 0 of every value is a probability and
// lane k + 1 its derivative with respect to the leaf of index k. The lane count is fixed once
// every leaf exists, at the number of leaves + 1, and every leaf gets its seed.
//
//   Status s = refuse_gradient_batching<ProbGradient>(2);   // refused: no lanes but the gradients'
//   init_gradient_slots(runtime);   // leaf 4 holding 0.9: [0.9, 0, 0, 0, 0, 1, 0, ...]
#pragma once

#include <cstddef>

#include "common/error.h"
#include "language/quorl.h"

namespace quorl {

// refuse_gradient_batching refuses, under ProbGradient, a `value_size` other than 1 with
// "ProbGradient does not support batching (value_size must be 1, got {value_size})", a bad
// argument (ErrorKind::kValue); other semirings pass.
template <class S>
Status refuse_gradient_batching(std::size_t value_size);

// init_gradient_slots gives the runtime and its circuit the lane count leaves + 1 and rebuilds
// every leaf's value from its lane 0: that probability, 1.0 in lane index + 1, 0.0 elsewhere.
// Nothing is marked. Under the other semirings it does nothing.
template <class S>
void init_gradient_slots(Quorl<S>& runtime);

}  // namespace quorl
