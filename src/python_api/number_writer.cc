// The Python class NumberWriter: a writer of values to the thresholds of one source.
#include "python_api/classes.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc =
    "Fan-out number writer.  Compares a value vector against every registered\n"
    "threshold element-wise: 1.0 where the comparison holds, else 0.0.";

const ClassSpec kSpec = plain_class("NumberWriter", kDoc);

}  // namespace

const ClassSpec& number_writer_spec() { return kSpec; }

}  // namespace quorl::python
