// The Python class ReactiveCircuit: a handle on one shared, mutex-guarded circuit of any
// semiring, and the methods that build, feed, update, fit, reshape and draw it.
//
//   AnyReactiveCircuit state{std::make_shared<Mutex<ReactiveCircuit<LogProb>>>(1)};
//   Ref object = circuit_into_object(std::move(state));   // a new ReactiveCircuit object
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <variant>

#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "python_api/classes.h"
#include "python_api/gil.h"
#include "python_api/ref.h"

namespace quorl::python {

// AnyReactiveCircuit is a circuit of one of the five semirings; the alternative's position is
// the semiring's tag.
struct AnyReactiveCircuit {
  std::variant<SharedCircuit<LogProb>, SharedCircuit<MaxProduct>, SharedCircuit<Fuzzy>, SharedCircuit<Boolean>,
               SharedCircuit<ProbGradient>>
      circuit;

  SemiringTag tag() const { return static_cast<SemiringTag>(circuit.index()); }
};

// The object layout of the class: the state is set when the object is made and never changes.
struct ReactiveCircuitObject {
  PyObject_HEAD
  AnyReactiveCircuit state;

  static constexpr ClassId kClass = ClassId::kReactiveCircuit;
};

// circuit_into_object wraps the state into a new ReactiveCircuit object.
Ref circuit_into_object(AnyReactiveCircuit state);

// with_circuit runs `body` on the locked circuit with the interpreter lock released. It keeps
// its own reference to the circuit for the call, and drops the circuit lock and that reference
// before it takes the interpreter lock back.
template <class S, class Body>
auto with_circuit(const SharedCircuit<S>& shared, Body&& body) {
  SharedCircuit<S> held = shared;
  AllowThreads unlocked;
  SharedCircuit<S> circuit = std::move(held);
  auto guard = circuit->lock();
  return body(*guard);
}

// with_any_circuit is with_circuit for the circuit's own semiring; `body` is generic over it.
template <class Body>
auto with_any_circuit(const AnyReactiveCircuit& any, Body&& body) {
  return std::visit([&](const auto& shared) { return with_circuit(shared, body); }, any.circuit);
}

}  // namespace quorl::python
