#include "python_api/classes.h"

#include <string>
#include <vector>

#include "common/error.h"
#include "python_api/ref.h"

namespace quorl::python {
namespace {

// TypeCell holds a class's type object and everything the type object points into, for the
// life of the process. Filled with the interpreter lock held.
struct TypeCell {
  PyTypeObject* type = nullptr;
  bool prepared = false;
  std::string qualified_name;
  std::string doc;
  std::vector<std::string> method_docs;
  std::vector<PyMethodDef> methods;
};

TypeCell cells[kClassCount];

void prepare(const ClassSpec& spec, TypeCell& cell) {
  cell.qualified_name = std::string("builtins.") + spec.name;
  cell.doc = spec.constructor_signature != nullptr ? docstring(*spec.constructor_signature, spec.doc) : spec.doc;
  cell.method_docs.reserve(spec.methods.size());
  for (const MethodSpec& method : spec.methods) cell.method_docs.push_back(docstring(method.signature, method.text));
  for (std::size_t i = 0; i < spec.methods.size(); ++i) {
    const MethodSpec& method = spec.methods[i];
    // A fast-call function is stored under the generic type, as METH_FASTCALL asks.
    const PyCFunction function = method.noargs != nullptr
                                     ? method.noargs
                                     : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method.fastcall));
    cell.methods.push_back({method.name, function, method.flags, cell.method_docs[i].c_str()});
  }
  cell.methods.push_back({nullptr, nullptr, 0, nullptr});
  cell.prepared = true;
}

// make_type builds the type object of `spec`; null with the Python error set on failure.
PyObject* make_type(const ClassSpec& spec, TypeCell& cell) {
  if (!cell.prepared) prepare(spec, cell);
  std::vector<PyType_Slot> slots{{Py_tp_doc, const_cast<char*>(cell.doc.c_str())}};
  if (!spec.methods.empty()) slots.push_back({Py_tp_methods, cell.methods.data()});
  if (spec.dealloc != nullptr) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (spec.constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (spec.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{cell.qualified_name.c_str(), static_cast<int>(spec.basicsize), 0, flags, slots.data()};
  Ref type = Ref::steal(PyType_FromSpec(&type_spec));
  if (!type) return nullptr;
  // A docstring that is only a text signature reads as no docstring at all.
  if (spec.constructor_signature != nullptr && (spec.doc == nullptr || spec.doc[0] == '\0')) {
    PyTypeObject* made = reinterpret_cast<PyTypeObject*>(type.get());
    if (PyDict_SetItemString(made->tp_dict, "__doc__", Py_None) < 0) return nullptr;
    PyType_Modified(made);
  }
  return type.release();
}

}  // namespace

const ClassSpec& class_spec(ClassId id) {
  switch (id) {
    case ClassId::kQuorl: return quorl_spec();
    case ClassId::kReactiveCircuit: return reactive_circuit_spec();
    case ClassId::kSharedVector: return shared_vector_spec();
    case ClassId::kProbabilityWriter: return probability_writer_spec();
    case ClassId::kDensityWriter: return density_writer_spec();
    case ClassId::kNumberWriter: return number_writer_spec();
    case ClassId::kBooleanWriter: return boolean_writer_spec();
    case ClassId::kCategoricalWriter: break;
  }
  return categorical_writer_spec();
}

PyTypeObject* try_type_object(ClassId id) {
  TypeCell& cell = cells[static_cast<std::size_t>(id)];
  if (cell.type != nullptr) return cell.type;
  PyObject* made = make_type(class_spec(id), cell);
  if (made == nullptr) return nullptr;
  // Making the type may run Python code that lets another thread fill the cell first.
  if (cell.type != nullptr) {
    Py_DECREF(made);
  } else {
    cell.type = reinterpret_cast<PyTypeObject*>(made);
  }
  return cell.type;
}

PyTypeObject* type_object(ClassId id) {
  if (PyTypeObject* type = try_type_object(id)) return type;
  PyErr_WriteUnraisable(nullptr);
  panic(std::string("failed to create type object for `") + class_spec(id).name + "`");
}

}  // namespace quorl::python
