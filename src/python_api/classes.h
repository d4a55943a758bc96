// The module's eight classes: their order, what each type object is made from, and the
// process-wide cells that hold the type objects once made. Every class is immutable, as
// CPython's own types are: its attributes cannot be set or deleted.
//
//   PyTypeObject* type = type_object(ClassId::kReactiveCircuit);   // made on first need
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>

#include "python_api/signature.h"

namespace quorl::python {

// ClassId numbers the classes in the order in which the module adds them.
enum class ClassId : std::size_t {
  kQuorl,
  kReactiveCircuit,
  kSharedVector,
  kProbabilityWriter,
  kDensityWriter,
  kNumberWriter,
  kBooleanWriter,
  kCategoricalWriter,
};
inline constexpr std::size_t kClassCount = 8;

// MethodSpec is one entry of a method table: a no-argument method (`noargs`) or a fast-call
// method taking keywords (`fastcall`), its signature and the docstring text after it.
struct MethodSpec {
  const char* name;
  int flags;
  PyCFunction noargs;
  _PyCFunctionFastWithKeywords fastcall;
  SignatureView signature;
  const char* text;
};

// ClassSpec is what a class's type object is made from. A class with a constructor has its
// signature as the head of its docstring; a class without one cannot be instantiated.
struct ClassSpec {
  const char* name;
  const char* doc;
  std::span<const MethodSpec> methods;
  Py_ssize_t basicsize;
  destructor dealloc;
  newfunc constructor;
  const SignatureView* constructor_signature;
};

// class_spec returns the ClassSpec of one class.
const ClassSpec& class_spec(ClassId id);

// try_type_object returns the class's type object (borrowed), made on first need; null with the
// Python error set when it cannot be made.
PyTypeObject* try_type_object(ClassId id);

// type_object is try_type_object for the methods: a failure is reported through the
// unraisable-exception hook and stops with "failed to create type object for `{name}`".
PyTypeObject* type_object(ClassId id);

// The ClassSpec of each class, provided by the class's own source file.
const ClassSpec& quorl_spec();
const ClassSpec& reactive_circuit_spec();
const ClassSpec& shared_vector_spec();
const ClassSpec& probability_writer_spec();
const ClassSpec& density_writer_spec();
const ClassSpec& number_writer_spec();
const ClassSpec& boolean_writer_spec();
const ClassSpec& categorical_writer_spec();

}  // namespace quorl::python
