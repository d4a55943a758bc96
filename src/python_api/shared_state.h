// Shared, mutex-guarded state (a runtime, a circuit) as the objects hold it: share makes one, and
// with_shared runs a body on its value with the interpreter lock released and the state's own
// lock held.
//
// The call takes its own reference to the state while the interpreter lock is still held, so the
// state outlives the call whatever happens to the object it came from. In a child made by fork(),
// a state whose lock a thread of the parent held at the fork raises RuntimeError at once. It takes
// the interpreter lock back only after the state's lock and that reference are released: no system
// lock is held while the interpreter lock is awaited, and the last holder frees the state outside
// it. Calls nest: a body that holds the runtime lock may take the circuit lock the same way.
//
//   SharedCircuit<LogProb> circuit = share(ReactiveCircuit<LogProb>(1));
//   std::size_t n = with_shared(circuit, [](ReactiveCircuit<LogProb>& c) { return c.leafs().size(); });
//   with_shared(runtime, [&](auto& quorl) { return with_shared(circuit, [&](auto& c) { ... }); });
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "common/error.h"
#include "common/mutex.h"
#include "python_api/errors.h"
#include "python_api/gil.h"

namespace quorl::python {

template <class T>
std::shared_ptr<Mutex<T>> share(T value) {
  return std::make_shared<Mutex<T>>(std::move(value));
}

template <class T, class Body>
auto with_shared(const std::shared_ptr<Mutex<T>>& shared, Body&& body) {
  std::shared_ptr<Mutex<T>> held = shared;
  std::optional<Error> refused;
  {
    AllowThreads unlocked;
    // Declared after `unlocked`, so dropped before the interpreter lock is taken back.
    const std::shared_ptr<Mutex<T>> state = std::move(held);
    // A state whose lock a thread of the parent held at the fork is refused instead of awaited.
    auto guard = state->lock_or_refuse();
    if (guard) return body(**guard);
    refused = std::move(guard).error();
  }
  raise_error(*refused);
}

// with_shared_if_brief runs `body` keeping the interpreter lock when the state's lock is free at
// once and `brief` says, under that lock, that the body's work is short: taking a free lock does
// not wait, and for such work releasing and retaking the interpreter lock would cost more than
// the work. Otherwise it lets go of the lock and runs as with_shared. The body must not release
// the interpreter lock itself.
template <class T, class Brief, class Body>
auto with_shared_if_brief(const std::shared_ptr<Mutex<T>>& shared, Brief&& brief, Body&& body) {
  // `shared` lives as long as the object it came from, which the interpreter lock keeps alive.
  if (auto guard = shared->try_lock(); guard && brief(**guard)) return body(**guard);
  return with_shared(shared, body);
}

// with_any_shared_if_brief is with_shared_if_brief on the alternative that `any` holds.
template <class... T, class Brief, class Body>
auto with_any_shared_if_brief(const std::variant<std::shared_ptr<Mutex<T>>...>& any, Brief&& brief, Body&& body) {
  return std::visit([&](const auto& shared) { return with_shared_if_brief(shared, brief, body); }, any);
}

// with_any_shared is with_shared on the alternative that `any` holds; `body` is generic over it.
template <class... T, class Body>
auto with_any_shared(const std::variant<std::shared_ptr<Mutex<T>>...>& any, Body&& body) {
  return std::visit([&](const auto& shared) { return with_shared(shared, body); }, any);
}

}  // namespace quorl::python
