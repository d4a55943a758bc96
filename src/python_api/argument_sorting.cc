/*
 * Sorts the positional and keyword arguments of a vectorcall into one slot per parameter, then
 * fills in the defaults of optional parameters that were left out. Each refusal raises TypeError
 * with the wording CPython itself uses. The SignatureCache is filled lazily and never emptied: it
 * holds interned parameter names, which allow keyword matching by identity, and default values,
 * which are parsed from their literal text once.
 */
#include "python_api/argument_sorting.h"

#include <algorithm>
#include <string>
#include <vector>

#include "python_api/errors.h"
#include "python_api/ref.h"

namespace quorl::python {
namespace {

std::string qualified(const SignatureView& signature) {
  return std::string(signature.class_name) + "." + signature.method_name + "()";
}

[[noreturn]] void type_error(const std::string& message) { raise(PyExc_TypeError, message); }

[[noreturn]] void too_many_positional(const SignatureView& signature, Py_ssize_t given) {
  std::string message = qualified(signature) + " takes ";
  // With required 1 of 3 parameters and 4 given, this gives "C.m() takes from 1 to 3 positional
  // arguments but 4 were given"; when all parameters are required, the "from ... to" part is left
  // out.
  if (signature.required < signature.parameters.size()) {
    message += "from " + std::to_string(signature.required) + " to ";
  }
  message += std::to_string(signature.parameters.size()) + " positional arguments but " + std::to_string(given) +
             (given == 1 ? " was" : " were") + " given";
  type_error(message);
}

[[noreturn]] void missing_arguments(const SignatureView& signature, const std::vector<const char*>& missing) {
  std::string message = qualified(signature) + " missing " + std::to_string(missing.size()) + " required positional " +
                        (missing.size() == 1 ? "argument" : "arguments") + ": ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Two names are joined as "'a' and 'b'", and three as "'a', 'b', and 'c'".
    if (i > 0) message += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    message += "'" + std::string(missing[i]) + "'";
  }
  type_error(message);
}

// The index of the parameter named `keyword`, or -1.
Py_ssize_t parameter_index(const SignatureView& signature, SignatureCache& cache, PyObject* keyword) {
  const std::size_t count = signature.parameters.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Keywords are usually interned strings, so the identity test finds them without comparing
    // text.
    if (cache.names[i] == nullptr) cache.names[i] = PyUnicode_InternFromString(signature.parameters[i].name);
    if (cache.names[i] == keyword) return static_cast<Py_ssize_t>(i);
  }
  // A keyword string that was built at run time is not the interned object, so this second pass
  // compares by content.
  for (std::size_t i = 0; i < count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, signature.parameters[i].name) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

// default_value is the value of a parameter's default literal (borrowed), read by Python's own
// literal reader, as `inspect` reads the text signature.
PyObject* default_value(const Parameter& parameter, PyObject*& cached) {
  if (cached != nullptr) return cached;
  Ref ast = check(PyImport_ImportModule("ast"));
  // The default's literal text is parsed by ast.literal_eval, giving the same value Python would
  // show for the text signature.
  Ref value = check(PyObject_CallMethod(ast.get(), "literal_eval", "s", parameter.default_literal));
  // Reading may run Python code that lets another thread fill the cache first.
  if (cached == nullptr) cached = value.release();
  return cached;
}

}  // namespace

void sort_arguments(const SignatureView& signature, SignatureCache& cache, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
  const std::size_t count = signature.parameters.size();
  // The fast path applies only when there are no keywords and exactly one positional argument per
  // parameter.
  if (kwnames == nullptr && static_cast<std::size_t>(nargs) == count) {
    // Every parameter given by position, the usual call: nothing to look up.
    std::copy(args, args + nargs, slots);
    return;
  }
  // Clearing the slots first lets the duplicate check and the missing-argument check tell which
  // parameters were given.
  std::fill(slots, slots + count, nullptr);
  // This check comes before the copy so that extra positional arguments are never written past the
  // slots.
  if (static_cast<std::size_t>(nargs) > count) too_many_positional(signature, nargs);
  std::copy(args, args + nargs, slots);

  // In a vectorcall, keyword values follow the positional ones in args, which is why keyword k is
  // read at args[nargs + k].
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const Py_ssize_t index = parameter_index(signature, cache, keyword);
    // Interning a name can fail and leave a Python error set; that error is passed on instead of
    // being replaced by a keyword error.
    if (PyErr_Occurred()) throw PythonError{};
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", qualified(signature).c_str(),
                   keyword);
      throw PythonError{};
    }
    // A slot that is already filled means the parameter was given both by position and by keyword,
    // or the same keyword was given twice.
    if (slots[index] != nullptr) {
      type_error(qualified(signature) + " got multiple values for argument '" +
                 signature.parameters[static_cast<std::size_t>(index)].name + "'");
    }
    slots[index] = args[nargs + k];
  }

  std::vector<const char*> missing;
  // Required parameters come first, so only the first `required` slots can be missing.
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(signature.parameters[i].name);
  }
  if (!missing.empty()) missing_arguments(signature, missing);
  for (std::size_t i = signature.required; i < count; ++i) {
    // Defaults are borrowed from the cache, which keeps its reference for the life of the process.
    if (slots[i] == nullptr) slots[i] = default_value(signature.parameters[i], cache.defaults[i]);
  }
}

}  // namespace quorl::python
