#include "python_api/results.h"

#include <string>

#include "python_api/errors.h"

namespace quorl::python {
namespace {

Ref text(const std::string& value) {
  return built(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

void set_item(const Ref& dict, const Ref& key, const Ref& value) {
  if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw ResultError{};
}

}  // namespace

Ref float_list(const Vector& lanes) {
  Ref list = built(PyList_New(static_cast<Py_ssize_t>(lanes.size())));
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), built(PyFloat_FromDouble(lanes[i])).release());
  }
  return list;
}

Ref size_int(std::size_t value) { return built(PyLong_FromSize_t(value)); }

Ref target_values_dict(const TargetValues& values) {
  Ref dict = built(PyDict_New());
  for (const auto& [token, lanes] : values) set_item(dict, text(token), float_list(lanes));
  return dict;
}

Ref gradient_result_dict(const GradientResult& result) {
  Ref outer = built(PyDict_New());
  const Ref probability_key = text("probability");
  const Ref gradients_key = text("gradients");
  for (const auto& [token, target] : result) {
    Ref inner = built(PyDict_New());
    set_item(inner, probability_key, built(PyFloat_FromDouble(target.probability)));
    Ref gradients = built(PyDict_New());
    for (const auto& [name, gradient] : target.gradients) {
      set_item(gradients, text(name), built(PyFloat_FromDouble(gradient)));
    }
    set_item(inner, gradients_key, gradients);
    set_item(outer, text(token), inner);
  }
  return outer;
}

}  // namespace quorl::python
