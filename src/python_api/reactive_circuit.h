// The Python class ReactiveCircuit: a handle on one shared, mutex-guarded circuit of any
// semiring, and the methods that build, feed, update, fit, reshape and draw it.
//
//   AnyReactiveCircuit state{std::make_shared<Mutex<ReactiveCircuit<LogProb>>>(1)};
//   Ref object = ReactiveCircuitObject::into_object(std::move(state), Origin::kStandalone);
#pragma once

#include <memory>

#include "channels/audience.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "python_api/classes.h"
#include "python_api/results.h"
#include "python_api/state_object.h"

namespace quorl::python {

// AnyReactiveCircuit is a circuit of one of the five semirings; the alternative's position is
// the semiring's tag. Its token and gradient texts, used with the interpreter lock held, spare
// the updates of this handle a new str per target and leaf. A circuit taken from a runtime also
// holds the runtime's audience, so that the runtime's receiving threads go on feeding it after
// the runtime is gone; a circuit built by hand has none.
struct AnyReactiveCircuit {
  PerSemiring<SharedCircuit> circuit;
  TokenTexts token_texts{};
  GradientTexts gradient_texts{};
  std::shared_ptr<CircuitAudience> audience{};

  SemiringTag tag() const { return static_cast<SemiringTag>(circuit.index()); }
};

using ReactiveCircuitObject = StateObject<AnyReactiveCircuit, ClassId::kReactiveCircuit>;

}  // namespace quorl::python
