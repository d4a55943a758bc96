// AllowThreads: releases the interpreter lock for the guard's lifetime.
//
// Its scope must enclose every lock of the system taken inside it, so that the interpreter lock
// is never awaited while such a lock is held. Nothing inside may touch a Python object.
//
//   { AllowThreads unlocked; auto guard = circuit->lock(); ...; }   // guard ends first
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorl::python {

class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace quorl::python
