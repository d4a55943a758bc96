// The outer lock of a test that calls the core directly, holding no lock of its own.
#pragma once

#include "common/outer_lock.h"

namespace quorl::testing {

// NoOuterLock is the OuterLock of a caller that holds none.
class NoOuterLock final : public OuterLock {
 public:
  void release() override {}
  void reacquire() override {}
};

}  // namespace quorl::testing
