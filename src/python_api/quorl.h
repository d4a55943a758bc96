// The Python class Quorl: a handle on one compiled runtime of any semiring, shared with the
// calls in flight, and the methods that compile, query, feed and fit it.
//
//   Ref object = QuorlObject::into_object(AnyQuorl(runtime), Origin::kRuntime);   // a new Quorl
#pragma once

#include "language/quorl.h"
#include "python_api/classes.h"
#include "python_api/state_object.h"

namespace quorl::python {

using QuorlObject = StateObject<AnyQuorl, ClassId::kQuorl>;

}  // namespace quorl::python
