// The five writer classes: each object holds the core writer of its kind (channels/fan_out.h:
// only senders and, for a categorical writer, two numbers), never its runtime, so it outlives
// the runtime and keeps the receiving threads of its channels alive until it is dropped. The
// classes whose one method is `write` are declared through writer_class_spec.
//
//   Ref object = writer_into_object(checked(resolve_writer_targets(runtime, "burglary")));
//   constexpr auto kWrite = write_signature("BooleanWriter", "value");   // write(value, timestamp)
//   const ClassSpec kSpec = writer_class_spec<BooleanWriterObject, kWrite, &write_truth, kWriteDoc>(kDoc);
#pragma once

#include <type_traits>

#include "channels/fan_out.h"
#include "python_api/binding.h"
#include "python_api/classes.h"
#include "python_api/ref.h"
#include "python_api/signature.h"
#include "python_api/state_object.h"

namespace quorl::python {

// writer_class is the class of the writer that each alternative of Writer becomes.
template <class Record>
consteval ClassId writer_class() {
  if constexpr (std::is_same_v<Record, ProbabilityWriter>) {
    return ClassId::kProbabilityWriter;
  } else if constexpr (std::is_same_v<Record, DensityWriter>) {
    return ClassId::kDensityWriter;
  } else if constexpr (std::is_same_v<Record, NumberWriter>) {
    return ClassId::kNumberWriter;
  } else if constexpr (std::is_same_v<Record, BooleanWriter>) {
    return ClassId::kBooleanWriter;
  } else {
    static_assert(std::is_same_v<Record, CategoricalWriter>, "not a writer");
    return ClassId::kCategoricalWriter;
  }
}

template <class Record>
using WriterObject = StateObject<Record, writer_class<Record>()>;

using ProbabilityWriterObject = WriterObject<ProbabilityWriter>;
using DensityWriterObject = WriterObject<DensityWriter>;
using NumberWriterObject = WriterObject<NumberWriter>;
using BooleanWriterObject = WriterObject<BooleanWriter>;
using CategoricalWriterObject = WriterObject<CategoricalWriter>;

// writer_into_object moves a writer into a new object of its class; when the object cannot be
// made, the writer's senders are dropped and the allocator's error is raised.
Ref writer_into_object(Writer writer);

// write_signature declares the `write` method of the writer class `class_name`: what it writes,
// then the `timestamp` that every writer takes (None for the current time).
template <class... Parameters>
consteval auto write_signature(const char* class_name, Parameters... written) {
  return instance_method(class_name, "write", written..., "timestamp");
}

namespace detail {
template <const auto& Write, auto Fn, const char* WriteDoc>
inline constexpr MethodSpec kWriteMethods[] = {method<Write, Fn>(WriteDoc)};
}  // namespace detail

// writer_class_spec is the ClassSpec of a writer class whose one method is `write`, declared by
// `Write` (whose class name is the class's), documented by `WriteDoc` and implemented by `Fn`;
// its objects are `Object`.
template <class Object, const auto& Write, auto Fn, const char* WriteDoc>
constexpr ClassSpec writer_class_spec(const char* doc) {
  return state_class<Object>(Write.class_name, doc, detail::kWriteMethods<Write, Fn, WriteDoc>);
}

}  // namespace quorl::python
