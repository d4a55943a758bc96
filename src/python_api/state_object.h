// StateObject: the object layout of a class whose objects each hold one C++ state (a shared
// handle, a sender), made and dropped in one place for every such class.
//
// The state is set when the object is made and never changes; deallocating the object drops it.
// A state that belongs to a compiled runtime is served by the runtime's threads, which exist only
// in the process that compiled it: in a child made by fork() such an object is inherited, and
// its methods refuse to run (see self_as).
//
//   using CircuitObject = StateObject<AnyReactiveCircuit, ClassId::kReactiveCircuit>;
//   Ref object = CircuitObject::into_object(std::move(state), Origin::kRuntime);   // a new object
//   const ClassSpec spec = state_class<CircuitObject>("ReactiveCircuit", nullptr, kMethods);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/process_stamp.h"
#include "python_api/classes.h"
#include "python_api/errors.h"
#include "python_api/ref.h"

namespace quorl::python {

// Origin says whether a state belongs to a compiled runtime (its circuit, a writer's channels, a
// timed writer's vector) or stands alone (a circuit built by hand).
enum class Origin { kRuntime, kStandalone };

template <class State, ClassId Id>
struct StateObject {
  PyObject_HEAD
  State state;
  // The process that compiled the runtime the state belongs to; none for a standalone state.
  std::optional<ProcessStamp> runtime_process;

  static constexpr ClassId kClass = Id;

  // inherited holds in a child made by fork() for an object of its parent's runtimes.
  bool inherited() const { return runtime_process && !runtime_process->current(); }

  // into_object wraps `state` into a new object of `type` (the class or, for a constructor, the
  // type it was called on).
  static Ref into_object(PyTypeObject* type, State state, Origin origin) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) throw PythonError{};
    auto* made = reinterpret_cast<StateObject*>(object);
    std::construct_at(&made->state, std::move(state));
    std::construct_at(&made->runtime_process);
    if (origin == Origin::kRuntime) made->runtime_process.emplace();
    return Ref::steal(object);
  }
  static Ref into_object(State state, Origin origin) { return into_object(type_object(Id), std::move(state), origin); }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* object = reinterpret_cast<StateObject*>(self);
    // An inherited state is left as it is: the parent's threads may have held its locks at the
    // fork, and nothing here would ever release them. Its memory is the child's copy of the
    // parent's.
    if (!object->inherited()) std::destroy_at(&object->state);
    std::destroy_at(&object->runtime_process);
    type->tp_free(self);
    Py_DECREF(type);  // a heap type is held by each of its objects
  }
};

// state_class is the ClassSpec of a class whose objects are `Object`, a StateObject.
template <class Object>
constexpr ClassSpec state_class(const char* name, const char* doc, std::span<const MethodSpec> methods,
                                newfunc constructor = nullptr, const SignatureView* constructor_signature = nullptr) {
  return {name,
          doc,
          methods,
          static_cast<Py_ssize_t>(sizeof(Object)),
          &Object::dealloc,
          constructor,
          constructor_signature};
}

}  // namespace quorl::python
