#include "python_api/errors.h"

#include <exception>
#include <new>
#include <string>

namespace quorl::python {
namespace {

constexpr const char* kNoExceptionSet = "attempted to fetch exception but none was set";
constexpr const char* kResultFailed = "Python API call failed";
constexpr const char* kPanicDoc =
    "Raised when an operation stops on a broken invariant or another fixed-message failure.\n\n"
    "It derives from BaseException, so `except Exception` does not catch it. A stop that\n"
    "happens while a circuit or runtime lock is held leaves that lock broken.";

// Created once, with the interpreter lock held, and kept for the life of the process.
PyObject* panic_type = nullptr;

PyObject* exception_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kIndexOutOfRange: return PyExc_IndexError;
    case ErrorKind::kShapeMismatch: return PyExc_ValueError;
    case ErrorKind::kValue: return PyExc_ValueError;
    case ErrorKind::kIo: return PyExc_OSError;
    case ErrorKind::kAbsentValue: return PyExc_RuntimeError;
    case ErrorKind::kOutOfMemory: return PyExc_MemoryError;
    case ErrorKind::kCancelled: return PyExc_KeyboardInterrupt;
    case ErrorKind::kRuntime:
    case ErrorKind::kStop: break;  // a stop is raised by raise_error itself
  }
  return PyExc_RuntimeError;
}

// message_text decodes a message whose bytes may not all be UTF-8 (another program's standard
// error, a model's text): they become U+FFFD instead of hiding the message behind a decoding
// error. Null, with the error set, only when memory runs out.
Ref message_text(std::string_view message) {
  return Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

// set_message sets `type` with the text as its only argument; an OSError so made has no errno.
void set_message(PyObject* type, std::string_view message) {
  Ref text = message_text(message);
  if (!text) return;  // the decoding error is set instead
  PyErr_SetObject(type, text.get());
}

// raise_os_error raises OSError(errno_value, message), which is the subclass of OSError that
// Python gives the errno (BlockingIOError for EAGAIN), as os.fork() raises it.
[[noreturn]] void raise_os_error(int errno_value, std::string_view message) {
  Ref text = message_text(message);
  if (!text) throw PythonError{};
  Ref error = check(PyObject_CallFunction(PyExc_OSError, "iO", errno_value, text.get()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw PythonError{};
}

}  // namespace

Ref check(PyObject* object) {
  if (object == nullptr) throw PythonError{};
  return Ref::steal(object);
}

Ref built(PyObject* object) {
  if (object == nullptr) throw ResultError{};
  return Ref::steal(object);
}

PyObject* panic_exception_type() {
  if (panic_type == nullptr) {
    panic_type = PyErr_NewExceptionWithDoc("quorl.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
  }
  return panic_type;
}

void set_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;
  set_message(type, message);
}

void raise_error(const Error& error) {
  // MemoryError comes without a message, as for any other failed allocation, unless a system call
  // ran short: then the message says which.
  if (error.kind == ErrorKind::kOutOfMemory) {
    if (error.system_errno != 0) raise(PyExc_MemoryError, error.message);
    PyErr_NoMemory();
    throw PythonError{};
  }
  if (error.kind == ErrorKind::kIo && error.system_errno != 0) raise_os_error(error.system_errno, error.message);
  if (error.kind == ErrorKind::kStop) {
    set_panic(error.message);
    throw PythonError{};
  }
  raise(exception_class(error.kind), error.message);
}

void warn(std::string_view message) {
  Ref text = message_text(message);
  if (!text) throw PythonError{};
  // "%U" takes the text whole, NUL characters included; level 1 is the caller of the method.
  if (PyErr_WarnFormat(PyExc_UserWarning, 1, "%U", text.get()) < 0) throw PythonError{};
}

void raise_needs_prob_gradient(std::string_view method) {
  raise(PyExc_RuntimeError, std::string(method) + " requires the ProbGradient semiring");
}

void raise(PyObject* type, std::string_view message) {
  set_message(type, message);
  throw PythonError{};
}

void set_exception_from_current() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoExceptionSet);
  } catch (const ResultError&) {
    // A result that memory cannot hold is the caller's MemoryError, as for any allocation of
    // Python's own: the call kept nothing, so the runtime goes on as before.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    if (PyErr_Occurred()) PyErr_PrintEx(0);
    set_panic(kResultFailed);
  } catch (const Panic& stop) {
    set_panic(stop.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& unexpected) {
    PyObject* type = panic_exception_type();
    if (type != nullptr) PyErr_Format(type, "internal error: %s", unexpected.what());
  } catch (...) {
    set_panic("internal error: an unknown C++ exception");
  }
}

}  // namespace quorl::python
