// The interpreter lock as seen by the system: InterpreterLock, the OuterLock that the core lets
// go of before it waits, and AllowThreads, which releases the interpreter lock for a scope.
//
// A thread that has already released the interpreter lock here may release it again: the inner
// release and retake do nothing, so a body run without the interpreter lock can call code that
// releases it itself. The outermost scope must enclose every lock of the system taken inside it,
// so that the interpreter lock is never awaited while such a lock is held. Nothing inside may
// touch a Python object.
//
//   { AllowThreads unlocked; auto guard = circuit->lock(); ...; }   // guard ends first
//   InterpreterLock interpreter; add_timed_writer(runtime, channel, frequency, interpreter);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "common/outer_lock.h"

namespace quorl::python {

namespace detail {
// Whether this thread has released the interpreter lock through an InterpreterLock.
inline thread_local bool interpreter_released = false;
}  // namespace detail

// InterpreterLock is entered with the interpreter lock held (or already released on this thread,
// when both calls do nothing).
class InterpreterLock final : public OuterLock {
 public:
  InterpreterLock() = default;
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

  void release() override {
    if (detail::interpreter_released) return;
    state_ = PyEval_SaveThread();
    detail::interpreter_released = true;
  }
  // Not noexcept: an exiting interpreter ends a thread that waits here by a forced unwind.
  void reacquire() override {
    if (state_ == nullptr) return;
    detail::interpreter_released = false;
    PyEval_RestoreThread(std::exchange(state_, nullptr));
  }

 private:
  PyThreadState* state_ = nullptr;  // set while this lock holds the release
};

// AllowThreads releases the interpreter lock for the guard's lifetime.
class AllowThreads {
 public:
  AllowThreads() { interpreter_.release(); }
  ~AllowThreads() noexcept(false) { interpreter_.reacquire(); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  InterpreterLock interpreter_;
};

}  // namespace quorl::python
