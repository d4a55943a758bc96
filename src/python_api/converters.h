// Converters of the arguments: one per argument kind, each reading a Python object into a C++
// value, and the naming rule that prefixes a conversion's TypeError with the parameter's name.
//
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
#include <vector>

#include "circuit/named_gradients.h"
#include "circuit/sum_product.h"
#include "common/vector.h"
#include "python_api/errors.h"
#include "python_api/value_checks.h"

namespace quorl::python {

// cast_error sets TypeError "'{type of value}' object cannot be cast as '{expected}'".
void cast_error(PyObject* value, const char* expected);

// LaneArgument: the lanes of one argument, kept inside the object up to kInlineLanes lanes, so
// that reading a few lanes allocates nothing.
class LaneArgument {
 public:
  static constexpr std::size_t kInlineLanes = 8;

  std::span<double> lanes() { return {size_ <= kInlineLanes ? inline_.data() : heap_.data(), size_}; }
  // resize makes room for `lanes` lanes, whose values the caller then writes where it points.
  double* resize(std::size_t lanes);

 private:
  std::array<double, kInlineLanes> inline_{};
  std::vector<double> heap_;
  std::size_t size_ = 0;
};

// Converters: each reads one argument kind, stores it in `out` and returns true, or sets the
// Python exception and returns false.
bool convert(PyObject* value, std::string& out);                              // text
bool convert(PyObject* value, std::optional<std::string>& out);               // text or None
bool convert(PyObject* value, std::uint64_t& out);                            // count
bool convert(PyObject* value, std::uint32_t& out);                            // index
bool convert(PyObject* value, bool& out);                                     // flag
bool convert(PyObject* value, double& out);                                   // number
bool convert(PyObject* value, std::optional<double>& out);                    // optional number
bool convert(PyObject* value, FiniteNumber& out);                             // number, then checked
bool convert(PyObject* value, std::optional<FiniteNumber>& out);              // optional number, then checked
bool convert(PyObject* value, PositiveNumber& out);                           // number, then checked
bool convert(PyObject* value, Frequency& out);                                // number, then checked
bool convert(PyObject* value, Token& out);                                    // text, then checked
bool convert(PyObject* value, Vector& out);                                   // list of numbers
bool convert(PyObject* value, LaneArgument& out);                             // list of numbers
bool convert(PyObject* value, std::vector<Vector>& out);                      // lists of numbers
bool convert(PyObject* value, std::optional<std::vector<std::string>>& out);  // optional list of texts
bool convert(PyObject* value, SumProduct& out);                               // rows of indices
bool convert(PyObject* value, LeafGradients& out);                            // map of numbers

// rename_argument_error applies the naming rule to the pending conversion error of parameter
// `name`: a TypeError becomes TypeError "argument '{name}': {text}" with the old error's cause
// as its cause; any other class stays as it is.
void rename_argument_error(const char* name);

// argument converts one argument; a failure throws PythonError with the renamed error set. A
// value of a checked type (value_checks.h) that it does not take raises its ValueError, which
// names the argument itself.
template <class T>
T argument(const char* name, PyObject* value) {
  T out{};
  if (!convert(value, out)) {
    rename_argument_error(name);
    throw PythonError{};
  }
  if constexpr (requires { takes(out); }) {
    if (!takes(out)) raise_if_failed(check_argument(name, out));
  }
  return out;
}

}  // namespace quorl::python
