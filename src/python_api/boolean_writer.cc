// The Python class BooleanWriter: a writer of truth values to one channel.
#include "python_api/classes.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.";

const ClassSpec kSpec = plain_class("BooleanWriter", kDoc);

}  // namespace

const ClassSpec& boolean_writer_spec() { return kSpec; }

}  // namespace quorl::python
