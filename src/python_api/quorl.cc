// The Python class Quorl: a compiled model's runtime.
#include "python_api/quorl.h"

#include "python_api/binding.h"
#include "python_api/quorl_streams.h"
#include "python_api/quorl_writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "A Python wrapper for the high-level `Quorl` language compiler and runtime.";

constexpr MethodSpec kMethods[] = {
    method<kMakeWriter, &make_writer>(),
    method<kMakeWriterFor, &make_writer_for>(),
    method<kMakeCategoricalWriter, &make_categorical_writer>(),
    method<kRead, &read_channel>(),
    method<kMakeTimedWriter, &make_timed_writer>(),
    method<kStopTimedWriters, &stop_timed_writers>(),
};

const ClassSpec kSpec = state_class<QuorlObject>("Quorl", kDoc, kMethods);

}  // namespace

const ClassSpec& quorl_spec() { return kSpec; }

}  // namespace quorl::python
