// Ref: the one owning reference to a Python object in the binding layer.
//
// Whether a reference is borrowed or stolen is written out where it is made; release() hands the
// reference to Python. Every Ref is made and dropped with the interpreter lock held.
//
//   Ref list = Ref::steal(PyList_New(0));          // new reference, owned
//   Ref item = Ref::borrow(PyTuple_GET_ITEM(t, 0)); // borrowed, so take one
//   return list.release();
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorl::python {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // steal takes over a new reference (null allowed); borrow adds one to a borrowed reference.
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  static Ref none() { return borrow(Py_None); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // release gives up ownership without dropping the reference.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace quorl::python
