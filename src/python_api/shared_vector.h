// The Python class SharedVector: a second handle on the vector that one timed writer resends,
// with the shape of what its channel takes, which `set` checks.
//
//   Ref object = SharedVectorObject::into_object(TimedVector{std::move(handle), {1}}, Origin::kRuntime);
#pragma once

#include "channels/shared_vector.h"
#include "python_api/classes.h"
#include "python_api/state_object.h"
#include "python_api/value_checks.h"

namespace quorl::python {

// TimedVector: the shared vector, and what the timed writer's channel takes: the lanes of one
// leaf, or a categorical source's rows.
struct TimedVector {
  SharedVectorHandle shared;
  LaneShape shape;
};

using SharedVectorObject = StateObject<TimedVector, ClassId::kSharedVector>;

}  // namespace quorl::python
