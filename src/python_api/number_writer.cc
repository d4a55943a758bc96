// The Python class NumberWriter: one number observation sent to every threshold comparison of
// its source.
#include <optional>

#include "channels/fan_out.h"
#include "python_api/writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc =
    "Fan-out number writer.  Compares a value vector against every registered\n"
    "threshold element-wise: 1.0 where the comparison holds, else 0.0.";

void write_numbers(NumberWriterObject& self, Vector value, std::optional<double> timestamp) {
  send_number(self.state.targets, value, timestamp);
}

constexpr auto kWrite = write_signature("NumberWriter", "value");
const ClassSpec kSpec = writer_class_spec<NumberWriterObject, kWrite, &write_numbers>(kDoc);

}  // namespace

const ClassSpec& number_writer_spec() { return kSpec; }

}  // namespace quorl::python
