// The five writer classes: each object holds the core writer of its kind (channels/fan_out.h:
// only senders and, for a categorical writer, two numbers), never its runtime, so it outlives
// the runtime and keeps the receiving threads of its channels alive until it is dropped.
//
//   Ref object = writer_into_object(checked(resolve_writer_targets(runtime, "burglary")));
#pragma once

#include <type_traits>

#include "channels/fan_out.h"
#include "python_api/classes.h"
#include "python_api/ref.h"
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

}  // namespace quorl::python
