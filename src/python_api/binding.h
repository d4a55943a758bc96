// Entry points generated from a method's signature and its C++ implementation.
//
// The implementation sees only C++ values: its parameter types choose the converters, and its
// first parameter says what it is called on: `Object&` for an instance method (Object has a
// `kClass`), `PyTypeObject*` for a constructor, nothing for a static method. It returns what a
// plain C++ function would: `void`, a `Status`, a `Result<T>` or a value, which the entry maps to
// None, an exception or the Python result (see finish). Every entry point sorts the arguments,
// checks `self`, converts the arguments in order and runs the body inside the one catch boundary.
//
//   Status update_leaf(CircuitObject& self, std::uint32_t leaf_index, Vector new_value, double timestamp);
//   inline constexpr auto kUpdateLeaf = instance_method("ReactiveCircuit", "update_leaf", ...);
//   constexpr MethodSpec spec = method<kUpdateLeaf, &update_leaf>();
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "python_api/argument_sorting.h"
#include "python_api/classes.h"
#include "python_api/converters.h"
#include "python_api/errors.h"
#include "python_api/ref.h"
#include "python_api/results.h"
#include "python_api/signature.h"

namespace quorl::python {

// self_as checks that `self` is an instance of Object's class and returns it as one. An object
// that a child made by fork() inherited from its parent's runtimes raises RuntimeError
// kInheritedRuntimeMessage: the threads that serve it stayed with the parent.
template <class Object>
Object& self_as(PyObject* self) {
  PyTypeObject* type = type_object(Object::kClass);
  if (self == nullptr || !PyObject_TypeCheck(self, type)) {
    cast_error(self == nullptr ? Py_None : self, class_spec(Object::kClass).name);
    throw PythonError{};
  }
  Object& object = *reinterpret_cast<Object*>(self);
  if (object.inherited()) raise(PyExc_RuntimeError, kInheritedRuntimeMessage);
  return object;
}

namespace detail {

template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

// result_object is the Python result of a value an implementation returns: a Ref as it is, an
// unsigned count as an int.
template <class T>
Ref result_object(T value) {
  if constexpr (std::is_same_v<T, Ref>) {
    return value;
  } else {
    static_assert(std::unsigned_integral<T> && !std::is_same_v<T, bool>, "no Python result for this type");
    return size_int(value);
  }
}

// finish runs `call`, the implementation's, and maps what it returns: nothing and a Status that
// holds to None, a failed Status or Result to the exception its error maps to, a value (a
// Result's too) by result_object.
template <class Call>
Ref finish(Call&& call) {
  using Returned = decltype(call());
  if constexpr (std::is_void_v<Returned>) {
    call();
    return Ref::none();
  } else if constexpr (std::is_same_v<Returned, Status>) {
    raise_if_failed(call());
    return Ref::none();
  } else if constexpr (kIsResult<Returned>) {
    return result_object(checked(call()));
  } else {
    return result_object(call());
  }
}

// convert_and_call converts the sorted arguments (a left-out one is its default) in parameter
// order, the first failure ending the call, and passes them to `call` after `leading`.
template <class... Args, std::size_t... I, class Call, class... Leading>
Ref convert_and_call(const SignatureView& signature, PyObject* const* slots, std::index_sequence<I...>, Call call,
                     Leading&&... leading) {
  // A braced list converts left to right.
  std::tuple<std::decay_t<Args>...> values{argument<std::decay_t<Args>>(signature.parameters[I].name, slots[I])...};
  return finish([&] {
    return std::apply([&](auto&... value) { return call(std::forward<Leading>(leading)..., std::move(value)...); },
                      values);
  });
}

template <const auto& Sig, auto Fn, class F = decltype(Fn)>
struct Entry;

// Instance methods.
template <const auto& Sig, auto Fn, class Returned, class Object, class... Args>
struct Entry<Sig, Fn, Returned (*)(Object&, Args...)> {
  static_assert(sizeof...(Args) == Sig.parameters.size());
  static inline SignatureCache cache;

  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
      PyObject* slots[kMaxParameters];
      sort_arguments(view(Sig), cache, args, nargs, kwnames, slots);
      Object& object = self_as<Object>(self);
      return convert_and_call<Args...>(view(Sig), slots, std::index_sequence_for<Args...>{}, Fn, object);
    });
  }

  static PyObject* noargs(PyObject* self, PyObject*) {
    return boundary([&] {
      Object& object = self_as<Object>(self);
      return finish([&] { return Fn(object); });
    });
  }
};

// Static methods.
template <const auto& Sig, auto Fn, class Returned, class... Args>
struct Entry<Sig, Fn, Returned (*)(Args...)> {
  static_assert(sizeof...(Args) == Sig.parameters.size());
  static inline SignatureCache cache;

  static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
      PyObject* slots[kMaxParameters];
      sort_arguments(view(Sig), cache, args, nargs, kwnames, slots);
      return convert_and_call<Args...>(view(Sig), slots, std::index_sequence_for<Args...>{}, Fn);
    });
  }
};

// Constructors, called with a tuple and a dict; the dict is laid out as vectorcall keywords.
template <const auto& Sig, auto Fn, class Returned, class... Args>
struct Entry<Sig, Fn, Returned (*)(PyTypeObject*, Args...)> {
  static_assert(sizeof...(Args) == Sig.parameters.size());
  static inline SignatureCache cache;

  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
      std::vector<PyObject*> values(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + PyTuple_GET_SIZE(args));
      const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
      Ref kwnames;
      const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_Size(kwargs);
      if (nkw > 0) {
        kwnames = check(PyTuple_New(nkw));
        Py_ssize_t position = 0, k = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
          PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
          values.push_back(value);
        }
      }
      PyObject* slots[kMaxParameters];
      sort_arguments(view(Sig), cache, values.data(), nargs, kwnames.get(), slots);
      return convert_and_call<Args...>(view(Sig), slots, std::index_sequence_for<Args...>{}, Fn, type);
    });
  }
};

}  // namespace detail

// method makes the method-table entry of the implementation `Fn` declared by `Sig`; `text`
// follows the text signature in the docstring.
template <const auto& Sig, auto Fn>
constexpr MethodSpec method(const char* text = nullptr) {
  using Entry = detail::Entry<Sig, Fn>;
  if constexpr (Sig.instance && Sig.parameters.size() == 0) {
    return {Sig.method_name, METH_NOARGS, &Entry::noargs, nullptr, view(Sig), text};
  } else {
    return {Sig.method_name, METH_FASTCALL | METH_KEYWORDS | (Sig.instance ? 0 : METH_STATIC),
            nullptr,         &Entry::fastcall,
            view(Sig),       text};
  }
}

// constructor_entry is the tp_new slot of the implementation `Fn` declared by `Sig`.
template <const auto& Sig, auto Fn>
constexpr newfunc constructor_entry() {
  return &detail::Entry<Sig, Fn>::construct;
}

}  // namespace quorl::python
