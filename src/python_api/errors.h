// How failures cross into Python: the C++ markers of a pending Python error, the panic exception
// class, the mapping of core errors and results to exception classes, and the catch boundary
// that every entry point runs its body in.
//
//   PyObject* entry(PyObject* self, PyObject*) {
//     return boundary([&] { return Ref::none(); });
//   }
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/forced_unwind.h"
#include "python_api/ref.h"

namespace quorl::python {

// PythonError unwinds to the boundary when a Python exception is already set, which the boundary
// then leaves in place (or, when none is set, replaces by SystemError).
struct PythonError {};

// ResultError unwinds to the boundary when a Python call fails while a result is being built:
// a MemoryError stays the caller's; any other error is printed and replaced by PanicException.
struct ResultError {};

// check takes over a new reference returned by a Python call; null throws PythonError.
Ref check(PyObject* object);
// built is check for the calls that build a result; null throws ResultError.
Ref built(PyObject* object);

// panic_exception_type returns the PanicException class (borrowed), created on first need; null
// with a Python error set when it cannot be created.
PyObject* panic_exception_type();

// set_panic sets PanicException whose single argument is `message`.
void set_panic(std::string_view message);

// The refusal of every method of an object that a child made by fork() inherited from a runtime
// of its parent.
inline constexpr const char* kInheritedRuntimeMessage =
    "this runtime was created in the parent process; compile the model again in the child";

// raise_error sets the exception that `error` maps to (PanicException for a stop handed back as
// a value) and throws PythonError.
[[noreturn]] void raise_error(const Error& error);
// raise sets an exception of class `type` with `message` and throws PythonError.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// raise_needs_prob_gradient raises RuntimeError "{method} requires the ProbGradient semiring".
[[noreturn]] void raise_needs_prob_gradient(std::string_view method);

// warn issues `message` as a UserWarning through the warnings machinery, attributed to the
// calling Python code; bytes that are not UTF-8 become U+FFFD. When a filter turns the warning
// into an exception, that exception is set and PythonError thrown.
void warn(std::string_view message);

// raise_if_failed raises the exception that a failed status maps to.
inline void raise_if_failed(const Status& status) {
  if (!status) raise_error(status.error());
}

// checked returns the value of a result, or raises the exception that its error maps to.
template <class T>
T checked(Result<T> result) {
  if (!result) raise_error(result.error());
  return std::move(result).value();
}

// set_exception_from_current sets the Python exception for the C++ exception being handled.
// Call it only inside a catch handler.
void set_exception_from_current() noexcept;

// boundary runs `body`, which returns a Ref, and hands its reference to Python. No C++ exception
// gets past it: each becomes a Python exception and the result is null. The forced unwind that
// ends a thread at interpreter exit is not an exception of ours and passes on.
template <class Body>
QUORL_PASSES_FORCED_UNWIND PyObject* boundary(Body&& body) {
  try {
    return body().release();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    set_exception_from_current();
    return nullptr;
  }
}

}  // namespace quorl::python
