// The Python class Quorl: a compiled model's runtime.
#include "python_api/classes.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "A Python wrapper for the high-level `Quorl` language compiler and runtime.";

const ClassSpec kSpec = plain_class("Quorl", kDoc);

}  // namespace

const ClassSpec& quorl_spec() { return kSpec; }

}  // namespace quorl::python
