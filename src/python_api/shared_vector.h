// The Python class SharedVector: a second handle on the vector that one timed writer resends.
//
//   Ref object = SharedVectorObject::into_object(std::move(handle), Origin::kRuntime);
#pragma once

#include "channels/shared_vector.h"
#include "python_api/classes.h"
#include "python_api/state_object.h"

namespace quorl::python {

using SharedVectorObject = StateObject<SharedVectorHandle, ClassId::kSharedVector>;

}  // namespace quorl::python
