// The extension module `quorl`: made once per process by single-phase initialisation, refused
// to any interpreter but the first, and holding the eight classes in order with `__all__`, and
// PanicException.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "python_api/classes.h"
#include "python_api/errors.h"
#include "python_api/gil.h"
#include "python_api/ref.h"

namespace quorl::python {
namespace {

PyModuleDef quorl_module = {
    PyModuleDef_HEAD_INIT,
    "quorl",  // m_name
    "",       // m_doc
    0,        // m_size: no per-module state
    nullptr,  // m_methods: the module has no functions of its own
    nullptr,  // m_slots: single-phase initialisation
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first initialised the module; -1 until then.
std::atomic<std::int64_t> owning_interpreter{-1};
// The module, once made; it lives until the process ends.
std::atomic<PyObject*> module_cell{nullptr};
// Held by the one thread that fills module_cell.
std::mutex module_fill;

// add_class adds one class to the module and appends its name to `__all__`. A type object that
// cannot be made fails the import with RuntimeError, caused by the error of the attempt.
void add_class(PyObject* module, ClassId id) {
  const char* name = class_spec(id).name;
  PyTypeObject* type = try_type_object(id);
  if (type == nullptr) {
    PyObject *cause_type = nullptr, *cause = nullptr, *traceback = nullptr;
    PyErr_Fetch(&cause_type, &cause, &traceback);
    PyErr_NormalizeException(&cause_type, &cause, &traceback);
    Ref held_type = Ref::steal(cause_type), held_traceback = Ref::steal(traceback);
    if (cause != nullptr && traceback != nullptr) PyException_SetTraceback(cause, traceback);
    const std::string message = std::string("An error occurred while initializing class ") + name;
    Ref error = check(PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str()));
    PyException_SetCause(error.get(), cause);  // steals `cause`
    PyErr_SetObject(PyExc_RuntimeError, error.get());
    throw PythonError{};
  }
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = check(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
  }
  Ref text = check(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) throw PythonError{};
  if (PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)) < 0) throw PythonError{};
}

Ref make_module() {
  Ref module = check(PyModule_Create(&quorl_module));
  for (std::size_t id = 0; id < kClassCount; ++id) add_class(module.get(), static_cast<ClassId>(id));
  // Reachable by name, outside `__all__`: `except quorl.PanicException` works, and pickle finds
  // the class when another process sends one back.
  PyObject* panic = panic_exception_type();
  if (panic == nullptr || PyObject_SetAttrString(module.get(), "PanicException", panic) < 0) throw PythonError{};
  return module;
}

Ref initialize() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) throw PythonError{};
  std::int64_t owner = -1;
  if (!owning_interpreter.compare_exchange_strong(owner, interpreter) && owner != interpreter) {
    raise(PyExc_ImportError,
          "quorl does not support sub-interpreters: it is already in use by another interpreter of this process");
  }
  while (true) {
    if (PyObject* module = module_cell.load(std::memory_order_acquire)) return Ref::borrow(module);
    std::unique_lock<std::mutex> filling(module_fill, std::try_to_lock);
    if (!filling.owns_lock()) {
      // Another thread is making the module: wait for it without the interpreter lock.
      AllowThreads unlocked;
      std::lock_guard<std::mutex> wait(module_fill);
      continue;
    }
    if (module_cell.load(std::memory_order_acquire) != nullptr) continue;
    Ref module = make_module();
    module_cell.store(Ref(module).release(), std::memory_order_release);
    return module;
  }
}

}  // namespace
}  // namespace quorl::python

PyMODINIT_FUNC PyInit_quorl() {
  return quorl::python::boundary([] { return quorl::python::initialize(); });
}
