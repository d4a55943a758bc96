// The five writer classes: each object holds the core writer of its kind (only senders and, for
// a categorical writer, two numbers), never its runtime, so it outlives the runtime and keeps
// the receiving threads of its channels alive until it is dropped.
//
//   Ref object = writer_into_object(checked(resolve_writer_targets(runtime, "burglary")));
#pragma once

#include <type_traits>

#include "language/writers.h"
#include "python_api/classes.h"
#include "python_api/ref.h"
#include "python_api/state_object.h"

namespace quorl::python {

// writer_class is the class of the writer that each alternative of Writer becomes.
template <class Spec>
consteval ClassId writer_class() {
  if constexpr (std::is_same_v<Spec, ProbabilityWriterSpec>) {
    return ClassId::kProbabilityWriter;
  } else if constexpr (std::is_same_v<Spec, DensityWriterSpec>) {
    return ClassId::kDensityWriter;
  } else if constexpr (std::is_same_v<Spec, NumberWriterSpec>) {
    return ClassId::kNumberWriter;
  } else if constexpr (std::is_same_v<Spec, BooleanWriterSpec>) {
    return ClassId::kBooleanWriter;
  } else {
    static_assert(std::is_same_v<Spec, CategoricalWriterSpec>, "not a writer");
    return ClassId::kCategoricalWriter;
  }
}

template <class Spec>
using WriterObject = StateObject<Spec, writer_class<Spec>()>;

using ProbabilityWriterObject = WriterObject<ProbabilityWriterSpec>;
using DensityWriterObject = WriterObject<DensityWriterSpec>;
using NumberWriterObject = WriterObject<NumberWriterSpec>;
using BooleanWriterObject = WriterObject<BooleanWriterSpec>;
using CategoricalWriterObject = WriterObject<CategoricalWriterSpec>;

// writer_into_object moves a writer into a new object of its class; when the object cannot be
// made, the writer's senders are dropped and the allocator's error is raised.
Ref writer_into_object(Writer writer);

}  // namespace quorl::python
