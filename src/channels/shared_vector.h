// SharedVectorState: the vector a timed writer resends, shared between the writer's thread and
// whoever replaces it.
//
//   shared->set(Vector{0.7});   // the writer's next send carries 0.7
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "common/vector.h"

namespace quorl {

// The vector is replaced whole, never written in place, so a message already sent keeps its
// lanes; no holder can fail while holding the lock, which is never poisoned. It outlives its
// writer: once that has stopped, `set` and `get` still store and give the value, which nothing
// sends any more.
struct SharedVectorState {
  explicit SharedVectorState(Vector initial) : value(std::move(initial)) {}
  std::mutex mutex;
  Vector value;

  Vector get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(Vector replacement) {
    Vector old;  // freed after the lock
    std::lock_guard lock(mutex);
    old = std::exchange(value, std::move(replacement));
  }
};
using SharedVectorHandle = std::shared_ptr<SharedVectorState>;

}  // namespace quorl
