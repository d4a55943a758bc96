// Arguments of the methods: each method's signature declared once, the sorting of positional
// and keyword arguments into its parameter slots, and one converter per argument kind.
//
//   inline constexpr auto kUpdateLeaf =
//       instance_method("ReactiveCircuit", "update_leaf", "leaf_index", "new_value", "timestamp");
//   sort_arguments(view(kUpdateLeaf), names, args, nargs, kwnames, slots);   // the errors' texts
//   std::uint32_t index = argument<std::uint32_t>("leaf_index", slots[0]);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/fitting.h"
#include "circuit/reactive.h"
#include "common/vector.h"
#include "python_api/errors.h"

namespace quorl::python {

// The most parameters any method has; the slot arrays are this long.
inline constexpr std::size_t kMaxParameters = 8;

// Signature is a method's declaration: its class, its name (the constructor is "__new__"),
// whether it takes `self`, and its parameters in order, every one of them required.
template <std::size_t N>
struct Signature {
  static_assert(N <= kMaxParameters);
  const char* class_name;
  const char* method_name;
  bool instance;
  std::array<const char*, N> parameters;
};

template <class... Names>
constexpr Signature<sizeof...(Names)> instance_method(const char* class_name, const char* name, Names... parameters) {
  return {class_name, name, true, {parameters...}};
}
template <class... Names>
constexpr Signature<sizeof...(Names)> static_method(const char* class_name, const char* name, Names... parameters) {
  return {class_name, name, false, {parameters...}};
}
template <class... Names>
constexpr Signature<sizeof...(Names)> constructor(const char* class_name, Names... parameters) {
  return {class_name, "__new__", false, {parameters...}};
}

// SignatureView is a Signature of any length. `required` parameters come first; the others may
// be left out.
struct SignatureView {
  const char* class_name;
  const char* method_name;
  bool instance;
  std::span<const char* const> parameters;
  std::size_t required;
};

template <std::size_t N>
constexpr SignatureView view(const Signature<N>& signature) {
  return {signature.class_name, signature.method_name, signature.instance, signature.parameters, N};
}

// text_signature renders the docstring head "name($self, a, b)\n--\n\n" followed by `text`.
std::string docstring(const SignatureView& signature, const char* text);

// sort_arguments puts the positional and then the keyword arguments of a vectorcall into
// `slots` (borrowed references; null for a parameter left out). `interned` caches the
// parameter names as Python strings, filled on first use. Sorting errors raise TypeError.
void sort_arguments(const SignatureView& signature, PyObject** interned, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);

// cast_error sets TypeError "'{type of value}' object cannot be cast as '{expected}'".
void cast_error(PyObject* value, const char* expected);

// Converters: each reads one argument kind, stores it in `out` and returns true, or sets the
// Python exception and returns false.
bool convert(PyObject* value, std::string& out);                                 // text
bool convert(PyObject* value, std::uint64_t& out);                               // count
bool convert(PyObject* value, std::uint32_t& out);                               // index
bool convert(PyObject* value, bool& out);                                        // flag
bool convert(PyObject* value, double& out);                                      // number
bool convert(PyObject* value, std::optional<double>& out);                       // optional number
bool convert(PyObject* value, Vector& out);                                      // list of numbers
bool convert(PyObject* value, std::optional<std::vector<std::string>>& out);     // optional list of texts
bool convert(PyObject* value, SumProduct& out);                                  // rows of indices
bool convert(PyObject* value, LeafGradients& out);                               // map of numbers

// rename_argument_error applies the naming rule to the pending conversion error of parameter
// `name`: a TypeError becomes TypeError "argument '{name}': {text}" with the old error's cause
// as its cause; any other class stays as it is.
void rename_argument_error(const char* name);

// argument converts one argument; a failure throws PythonError with the renamed error set.
template <class T>
T argument(const char* name, PyObject* value) {
  T out{};
  if (!convert(value, out)) {
    rename_argument_error(name);
    throw PythonError{};
  }
  return out;
}

}  // namespace quorl::python
