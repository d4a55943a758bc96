// The Python class Quorl: a handle on one shared runtime of any semiring, behind its runtime lock.
//
//   Ref object = QuorlObject::into_object(AnyQuorl{std::move(runtime)});   // a new Quorl
#pragma once

#include "language/quorl.h"
#include "python_api/classes.h"
#include "python_api/state_object.h"

namespace quorl::python {

using QuorlObject = StateObject<AnyQuorl, ClassId::kQuorl>;

}  // namespace quorl::python
