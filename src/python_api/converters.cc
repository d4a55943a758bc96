#include "python_api/converters.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "python_api/ref.h"

namespace quorl::python {
namespace {

// A sequence's reported length is only a hint; a lying __len__ must not make us reserve much.
constexpr Py_ssize_t kMaxReserve = 1 << 16;

// keep_item_error leaves the error of an item that failed as it is.
void keep_item_error(PyObject*, PyObject*, std::size_t) {}

// convert_items reads a sequence other than str, item by item in iteration order. When an item
// fails, `item_failed(value, item, position)` may reword the error it set.
template <class Item, class ItemFailed = decltype(&keep_item_error)>
bool convert_items(PyObject* value, std::vector<Item>& out, ItemFailed item_failed = &keep_item_error) {
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence");
    return false;
  }
  // Bytes are a sequence of ints: b"x" would read as the lane 120.
  if (PyBytes_Check(value) || PyByteArray_Check(value)) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
    if (name) PyErr_Format(PyExc_TypeError, "a '%U' object is not accepted as a sequence", name.get());
    return false;
  }
  if (!PySequence_Check(value)) {
    cast_error(value, "Sequence");
    return false;
  }
  Py_ssize_t hint = PySequence_Size(value);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  out.reserve(static_cast<std::size_t>(std::min(hint, kMaxReserve)));
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) return false;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    Item converted{};
    bool ok = false;
    if constexpr (std::is_same_v<Item, std::vector<std::uint32_t>>) {
      ok = convert_items(item.get(), converted);  // one row of indices
    } else {
      ok = convert(item.get(), converted);
    }
    if (!ok) {
      item_failed(value, item.get(), out.size());
      return false;
    }
    out.push_back(std::move(converted));
  }
  return !PyErr_Occurred();
}

// convert_optional reads None as absent and anything else as a T.
template <class T>
bool convert_optional(PyObject* value, std::optional<T>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  T converted{};
  if (!convert(value, converted)) return false;
  out = std::move(converted);
  return true;
}

// is_complex tells a complex number, Python's or numpy's (whose complex64 is no subclass of
// complex): its float conversion would drop the imaginary part.
bool is_complex(PyObject* value) {
  if (PyComplex_Check(value)) return true;
  const std::string_view type = Py_TYPE(value)->tp_name;
  return type.starts_with("numpy.complex") || type == "numpy.clongdouble";
}

// A buffer view of an object, released with it.
class BufferView {
 public:
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }

  // of takes a C-contiguous view with its item format, when the object offers one.
  static bool of(PyObject* value, BufferView& out) {
    if (!PyObject_CheckBuffer(value)) return false;
    if (PyObject_GetBuffer(value, &out.view_, PyBUF_ND | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    out.held_ = true;
    return true;
  }
  BufferView() = default;

  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// is_text_like: a str, bytes or bytearray, which no list of numbers takes as a sequence.
bool is_text_like(PyObject* value) {
  return PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value);
}

// KeepPendingError sets aside the error pending when it is made and puts it back when it goes,
// so that looking into an object to word an error leaves the error that a conversion set.
class KeepPendingError {
 public:
  KeepPendingError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~KeepPendingError() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }
  KeepPendingError(const KeepPendingError&) = delete;
  KeepPendingError& operator=(const KeepPendingError&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// own_shape gives the `shape` of an object that has one as a tuple of ints (a numpy array or
// scalar, a memoryview), read without raising; none for anything else.
std::optional<std::vector<Py_ssize_t>> own_shape(PyObject* value) {
  if (PyList_Check(value) || PyTuple_Check(value) || is_text_like(value)) return std::nullopt;
  const KeepPendingError pending;
  Ref shape = Ref::steal(PyObject_GetAttrString(value, "shape"));
  if (!shape || !PyTuple_Check(shape.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<Py_ssize_t> dimensions;
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(shape.get()); ++k) {
    const Py_ssize_t dimension = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), k));
    if (dimension == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    dimensions.push_back(dimension);
  }
  return dimensions;
}

// shape_of gives the dimensions of `value` as numpy would read them: its own shape, else, for a
// sequence other than a text, its length followed by the shape of its first item (a bounded
// number of levels deep); nothing for a number. Read only to word an error.
std::vector<Py_ssize_t> shape_of(PyObject* value, int depth = 0) {
  if (std::optional<std::vector<Py_ssize_t>> own = own_shape(value)) return *own;
  if (depth >= 32 || is_text_like(value) || !PySequence_Check(value)) return {};
  const KeepPendingError pending;
  const Py_ssize_t length = PySequence_Size(value);
  if (length < 0) {
    PyErr_Clear();
    return {};
  }
  std::vector<Py_ssize_t> dimensions{length};
  if (length == 0) return dimensions;
  Ref first = Ref::steal(PySequence_GetItem(value, 0));
  if (!first) {
    PyErr_Clear();
    return dimensions;
  }
  const std::vector<Py_ssize_t> inner = shape_of(first.get(), depth + 1);
  dimensions.insert(dimensions.end(), inner.begin(), inner.end());
  return dimensions;
}

// shape_text writes dimensions as Python writes a tuple: (2, 3), (5,), ().
std::string shape_text(const std::vector<Py_ssize_t>& dimensions) {
  std::string text = "(";
  for (std::size_t k = 0; k < dimensions.size(); ++k) text += (k > 0 ? ", " : "") + std::to_string(dimensions[k]);
  return text + (dimensions.size() == 1 ? ",)" : ")");
}

// The refusals of values of the wrong dimensions, as TypeErrors that the naming rule prefixes
// with the argument's name.
constexpr const char* kFlatLanes = "takes a flat sequence of lanes, one number each";
constexpr const char* kListsOfLanes = "takes one sequence of lanes per parameter, such as [[means], [stds]]";

void refuse_shape(const char* takes, const char* got, const std::vector<Py_ssize_t>& dimensions) {
  PyErr_Format(PyExc_TypeError, "%s, not %s of shape %s", takes, got, shape_text(dimensions).c_str());
}

// refuse_dimensions refuses an array (a sequence with a shape) of other than `dimensions`
// dimensions, which iterating would read wrongly or refuse with numpy's own words. A number with
// a shape (a numpy scalar) is no sequence and is refused as such.
bool refuse_dimensions(PyObject* value, std::size_t dimensions, const char* takes) {
  if (!PySequence_Check(value)) return false;
  const std::optional<std::vector<Py_ssize_t>> shape = own_shape(value);
  if (!shape || shape->size() == dimensions) return false;
  refuse_shape(takes, "an array", *shape);
  return true;
}

// holds_lanes: whether an item is lanes itself, an array of one dimension or more or a sequence
// other than a text, where a number was wanted.
bool holds_lanes(PyObject* item) {
  if (is_text_like(item)) return false;
  if (std::optional<std::vector<Py_ssize_t>> shape = own_shape(item)) return !shape->empty();
  return PySequence_Check(item) != 0;
}

// nested_lanes rewords the TypeError of a lane that is itself a sequence or an array: lanes
// nested in sequences, with the shape they make.
void nested_lanes(PyObject* value, PyObject* item, std::size_t) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) || !holds_lanes(item)) return;
  const std::vector<Py_ssize_t> shape = shape_of(value);
  PyErr_Clear();
  refuse_shape(kFlatLanes, "a nested sequence", shape);
}

// flat_or_deep_parameters rewords the TypeError of a parameter that is a number (lanes given
// flat) or holds sequences (lanes nested one level too deep).
void flat_or_deep_parameters(PyObject* value, PyObject* item, std::size_t position) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) || is_text_like(item)) return;
  const std::vector<Py_ssize_t> shape = shape_of(value);
  if (!holds_lanes(item)) {
    PyErr_Clear();
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(item)));
    if (name) {
      PyErr_Format(PyExc_TypeError, "%s, not a flat sequence: item %zu is a '%U'", kListsOfLanes, position, name.get());
    }
  } else if (shape.size() > 2) {
    PyErr_Clear();
    refuse_shape(kListsOfLanes, "a nested sequence", shape);
  }
}

// read_lanes_directly reads a list whose items are all floats, or a one-dimensional contiguous
// buffer of native doubles (a float64 array, an array('d'), a memoryview), without a Python call
// per item, into the storage that `reserve(n)` returns for n lanes; false, with no error set, for
// anything else. Buffer subclasses keep the item by item reading: a masked array's items are not
// its buffer's.
template <class Reserve>
bool read_lanes_directly(PyObject* value, Reserve reserve) {
  if (PyList_CheckExact(value)) {
    const Py_ssize_t size = PyList_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!PyFloat_CheckExact(PyList_GET_ITEM(value, i))) return false;
    }
    double* lanes = reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) lanes[i] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(value, i));
    return true;
  }
  const std::string_view type = Py_TYPE(value)->tp_name;
  if (type != "numpy.ndarray" && type != "array.array" && !PyMemoryView_Check(value)) return false;
  BufferView buffer;
  if (!BufferView::of(value, buffer)) return false;
  const Py_buffer& view = buffer.view();
  if (view.ndim != 1 || view.format == nullptr || std::string_view(view.format) != "d" ||
      view.itemsize != static_cast<Py_ssize_t>(sizeof(double))) {
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(view.len) / sizeof(double);
  double* lanes = reserve(size);
  if (size > 0) std::memcpy(lanes, view.buf, size * sizeof(double));
  return true;
}

// read_lanes reads lanes as read_lanes_directly does, or else item by item, into the storage
// that `reserve(n)` returns; false, with the error set, for what is not a sequence of numbers.
template <class Reserve>
bool read_lanes(PyObject* value, Reserve reserve) {
  if (read_lanes_directly(value, reserve)) return true;
  if (refuse_dimensions(value, 1, kFlatLanes)) return false;
  std::vector<double> lanes;
  if (!convert_items(value, lanes, &nested_lanes)) return false;
  std::copy(lanes.begin(), lanes.end(), reserve(lanes.size()));
  return true;
}

}  // namespace

void cast_error(PyObject* value, const char* expected) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name.get(), expected);
}

void rename_argument_error(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref held_type = Ref::steal(type), held_value = Ref::steal(value), held_traceback = Ref::steal(traceback);
  if (type != PyExc_TypeError || value == nullptr) {
    PyErr_Restore(held_type.release(), held_value.release(), held_traceback.release());
    return;
  }
  Ref text = Ref::steal(PyObject_Str(value));
  if (!text) return;
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  Ref renamed = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!renamed) return;
  // The new error's cause is the old one's cause; SetCause steals the reference (null allowed).
  PyException_SetCause(renamed.get(), PyException_GetCause(value));
  PyErr_Restore(Ref::borrow(PyExc_TypeError).release(), renamed.release(), nullptr);
}

bool convert(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) {
    cast_error(value, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert(PyObject* value, std::optional<std::string>& out) { return convert_optional(value, out); }

bool convert(PyObject* value, std::uint64_t& out) {
  // An int is its own index: it is read without asking for one.
  Ref index;
  PyObject* number = value;
  if (!PyLong_CheckExact(value)) {
    index = Ref::steal(PyNumber_Index(value));
    if (!index) return false;
    number = index.get();
  }
  const unsigned long long converted = PyLong_AsUnsignedLongLong(number);
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = converted;
  return true;
}

bool convert(PyObject* value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!convert(value, wide)) return false;
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool convert(PyObject* value, bool& out) {
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  // numpy's boolean scalar, read through its own truth value.
  const std::string_view type_name = Py_TYPE(value)->tp_name;
  if (type_name == "numpy.bool_" || type_name == "numpy.bool") {
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) {
      Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
      if (name) {
        PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion", name.get());
      }
      return false;
    }
    const int truth = number->nb_bool(value);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  cast_error(value, "bool");
  return false;
}

bool convert(PyObject* value, double& out) {
  if (PyFloat_CheckExact(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (!PyLong_Check(value) && is_complex(value)) {
    cast_error(value, "float");
    return false;
  }
  const double converted = PyFloat_AsDouble(value);
  if (converted == -1.0 && PyErr_Occurred()) return false;
  out = converted;
  return true;
}

bool convert(PyObject* value, std::optional<double>& out) { return convert_optional(value, out); }

bool convert(PyObject* value, FiniteNumber& out) { return convert(value, out.value); }
bool convert(PyObject* value, std::optional<FiniteNumber>& out) { return convert_optional(value, out); }
bool convert(PyObject* value, PositiveNumber& out) { return convert(value, out.value); }
bool convert(PyObject* value, Frequency& out) { return convert(value, out.value); }
bool convert(PyObject* value, Token& out) { return convert(value, out.text); }

bool convert(PyObject* value, Vector& out) {
  return read_lanes(value, [&](std::size_t lanes) {
    out = Vector::uninitialized(lanes);
    return out.mutable_data();
  });
}

double* LaneArgument::resize(std::size_t lanes) {
  size_ = lanes;
  if (lanes <= kInlineLanes) return inline_.data();
  heap_.resize(lanes);
  return heap_.data();
}

bool convert(PyObject* value, LaneArgument& out) {
  return read_lanes(value, [&](std::size_t lanes) { return out.resize(lanes); });
}

bool convert(PyObject* value, std::vector<Vector>& out) {
  if (refuse_dimensions(value, 2, kListsOfLanes)) return false;
  return convert_items(value, out, &flat_or_deep_parameters);
}

bool convert(PyObject* value, std::optional<std::vector<std::string>>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  std::vector<std::string> texts;
  if (!convert_items(value, texts)) return false;
  out = std::move(texts);
  return true;
}

bool convert(PyObject* value, SumProduct& out) { return convert_items(value, out); }

bool convert(PyObject* value, LeafGradients& out) {
  if (!PyDict_Check(value)) {
    cast_error(value, "dict");
    return false;
  }
  const Py_ssize_t size = PyDict_Size(value);
  out.reserve(static_cast<std::size_t>(size));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (true) {
    // A conversion below may run Python code that changes the dict.
    if (PyDict_Size(value) != size) {
      set_panic("dictionary changed size during iteration");
      return false;
    }
    if (!PyDict_Next(value, &position, &key, &item)) break;
    Ref held_key = Ref::borrow(key), held_item = Ref::borrow(item);
    std::string name;
    double number = 0.0;
    if (!convert(held_key.get(), name) || !convert(held_item.get(), number)) return false;
    out.insert_or_assign(std::move(name), number);
  }
  return true;
}

}  // namespace quorl::python
