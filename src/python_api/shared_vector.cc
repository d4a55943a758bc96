// The Python class SharedVector: the vector that a timed writer sends.
#include "python_api/classes.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "A wrapper around a shared, mutable `Vector` for timed writers.";

const ClassSpec kSpec = plain_class("SharedVector", kDoc);

}  // namespace

const ClassSpec& shared_vector_spec() { return kSpec; }

}  // namespace quorl::python
