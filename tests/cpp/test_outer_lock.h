// The outer lock of a test that calls the core directly, holding no lock of its own.
#pragma once

#include "common/outer_lock.h"

namespace quorl::testing {

using quorl::NoOuterLock;

}  // namespace quorl::testing
