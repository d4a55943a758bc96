// StateObject: the object layout of a class whose objects each hold one C++ state (a shared
// handle, a sender), made and dropped in one place for every such class.
//
// The state is set when the object is made and never changes; deallocating the object drops it.
//
//   using CircuitObject = StateObject<AnyReactiveCircuit, ClassId::kReactiveCircuit>;
//   Ref object = CircuitObject::into_object(std::move(state));   // a new object of the class
//   const ClassSpec spec = state_class<CircuitObject>("ReactiveCircuit", nullptr, kMethods);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <span>
#include <utility>

#include "python_api/classes.h"
#include "python_api/errors.h"
#include "python_api/ref.h"

namespace quorl::python {

template <class State, ClassId Id>
struct StateObject {
  PyObject_HEAD
  State state;

  static constexpr ClassId kClass = Id;

  // into_object wraps `state` into a new object of `type` (the class or, for a constructor, the
  // type it was called on).
  static Ref into_object(PyTypeObject* type, State state) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) throw PythonError{};
    std::construct_at(&reinterpret_cast<StateObject*>(object)->state, std::move(state));
    return Ref::steal(object);
  }
  static Ref into_object(State state) { return into_object(type_object(Id), std::move(state)); }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&reinterpret_cast<StateObject*>(self)->state);
    type->tp_free(self);
    Py_DECREF(type);  // a heap type is held by each of its objects
  }
};

// state_class is the ClassSpec of a class whose objects are `Object`, a StateObject.
template <class Object>
constexpr ClassSpec state_class(const char* name, const char* doc, std::span<const MethodSpec> methods,
                                newfunc constructor = nullptr, const SignatureView* constructor_signature = nullptr) {
  return {name, doc, methods, static_cast<Py_ssize_t>(sizeof(Object)), &Object::dealloc, constructor,
          constructor_signature};
}

}  // namespace quorl::python
