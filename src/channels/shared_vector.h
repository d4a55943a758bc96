// SharedVectorState: the vector a timed writer resends, shared between the writer's thread and
// whoever replaces it, and whether the writer still sends it.
//
//   Status taken = shared->set(Vector{0.7});   // the writer's next send carries 0.7
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/vector.h"

namespace quorl {

// The vector is replaced whole, never written in place, so a message already sent keeps its
// lanes; no holder can fail while holding the lock, which is never poisoned. Once its writer has
// stopped, nothing would send a new value: `set` refuses it and keeps the last one sent.
struct SharedVectorState {
  explicit SharedVectorState(Vector initial) : value(std::move(initial)) {}
  std::mutex mutex;
  Vector value;
  bool sending = true;  // until its writer stops

  Vector get() {
    std::lock_guard lock(mutex);
    return value;
  }
  // set replaces the vector, or, once the writer has stopped, leaves it and refuses the new one
  // (ErrorKind::kRuntime).
  Status set(Vector replacement) {
    Vector old;
    std::lock_guard lock(mutex);
    if (!sending) {
      // `replacement` is freed after the lock, as a parameter.
      return Error{ErrorKind::kRuntime,
                   "the value would reach nothing: the timed writer of this SharedVector has stopped "
                   "(stop_timed_writers(), or its Quorl is gone), so nothing sends it any more; make a new one with "
                   "make_timed_writer"};
    }
    old = std::exchange(value, std::move(replacement));
    return {};
  }
  void stop_sending() {
    std::lock_guard lock(mutex);
    sending = false;
  }
};
using SharedVectorHandle = std::shared_ptr<SharedVectorState>;

}  // namespace quorl
