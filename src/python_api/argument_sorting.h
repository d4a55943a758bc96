// The sorting of a call's positional and keyword arguments into the parameter slots of its
// signature, with CPython's own texts for every refusal.
//
//   static SignatureCache cache;
//   PyObject* slots[kMaxParameters];
//   sort_arguments(view(kUpdateLeaf), cache, args, nargs, kwnames, slots);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python_api/signature.h"

namespace quorl::python {

// SignatureCache holds, per signature, the Python objects that sorting makes on first need and
// keeps for the life of the process: the parameter names, interned, and the default values.
struct SignatureCache {
  PyObject* names[kMaxParameters] = {};
  PyObject* defaults[kMaxParameters] = {};
};

// sort_arguments puts the positional and then the keyword arguments of a vectorcall into
// `slots`, and the default of every optional parameter left out (borrowed references, none
// null). Sorting errors raise TypeError.
void sort_arguments(const SignatureView& signature, SignatureCache& cache, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);

}  // namespace quorl::python
