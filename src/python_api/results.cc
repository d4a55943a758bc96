#include "python_api/results.h"

#include <string>

#include "python_api/errors.h"

namespace quorl::python {
namespace {

Ref text(const std::string& value) {
  return built(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

Ref number(double value) { return built(PyFloat_FromDouble(value)); }

void set_item(const Ref& dict, const Ref& key, const Ref& value) {
  if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw ResultError{};
}

// list_of makes a list of `count` items, item i made by item(i).
template <class Item>
Ref list_of(std::size_t count, Item item) {
  Ref list = built(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item(i).release());
  return list;
}

// A result at least this large is built with the collector paused.
constexpr std::size_t kPausedCollectorEntries = 64;

// CollectorPause keeps the cyclic garbage collector from running while a large result is built:
// each new list counts towards a collection that would find nothing, as a result holds no cycle.
// Building runs no Python code, so no other thread sees the collector paused.
class CollectorPause {
 public:
  explicit CollectorPause(std::size_t entries) : paused_(entries >= kPausedCollectorEntries && PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (paused_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool paused_;  // whether this pause turned the collector off, so must turn it back on
};

}  // namespace

Ref float_list(const Vector& lanes) {
  return list_of(lanes.size(), [&](std::size_t i) { return number(lanes[i]); });
}

Ref float_list(std::span<const double> numbers) {
  return list_of(numbers.size(), [&](std::size_t i) { return number(numbers[i]); });
}

Ref float_lists(const std::vector<std::vector<double>>& rows) {
  return list_of(rows.size(), [&](std::size_t i) { return float_list(rows[i]); });
}

Ref text_list(const std::vector<std::string>& texts) {
  return list_of(texts.size(), [&](std::size_t i) { return text(texts[i]); });
}

Ref float_dict(const std::vector<std::pair<std::string, double>>& entries) {
  Ref dict = built(PyDict_New());
  for (const auto& [name, value] : entries) set_item(dict, text(name), number(value));
  return dict;
}

Ref parameter_groups_dict(const ParameterGroups& groups) {
  Ref dict = built(PyDict_New());
  for (const ParameterGroup& group : groups) set_item(dict, text(group.key), text_list(group.names));
  return dict;
}

Ref size_int(std::size_t value) { return built(PyLong_FromSize_t(value)); }

Ref cached_text(TokenTexts& texts, std::size_t i, const std::string& value) {
  if (texts.size() <= i) texts.resize(i + 1);
  if (texts[i].second && texts[i].first == value) return texts[i].second;
  Ref made = text(value);
  // Indexed anew after the Python call: a finalizer run by the collector may have used the same
  // handle meanwhile.
  if (i < texts.size()) texts[i] = {value, made};
  return made;
}

Ref target_values_dict(const TargetValues& values, TokenTexts& texts) {
  const CollectorPause pause(values.size());
  Ref dict = built(_PyDict_NewPresized(static_cast<Py_ssize_t>(values.size())));
  std::size_t i = 0;
  for (const auto& [token, lanes] : values) set_item(dict, cached_text(texts, i++, token), float_list(lanes));
  return dict;
}

Ref gradient_result_dict(const GradientResult& result, GradientTexts& texts) {
  Ref outer = built(PyDict_New());
  const Ref probability_key = cached_text(texts.keys, 0, "probability");
  const Ref gradients_key = cached_text(texts.keys, 1, "gradients");
  std::size_t t = 0;
  for (const auto& [token, target] : result) {
    Ref inner = built(PyDict_New());
    set_item(inner, probability_key, number(target.probability));
    Ref gradients = built(PyDict_New());
    std::size_t l = 0;
    for (const auto& [name, value] : target.gradients)
      set_item(gradients, cached_text(texts.leaves, l++, name), number(value));
    set_item(inner, gradients_key, gradients);
    set_item(outer, cached_text(texts.tokens, t++, token), inner);
  }
  return outer;
}

}  // namespace quorl::python
