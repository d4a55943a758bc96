// The Python class NumberWriter: one number observation sent to every threshold comparison of
// its source.
#include <cstddef>
#include <optional>

#include "channels/fan_out.h"
#include "python_api/errors.h"
#include "python_api/value_checks.h"
#include "python_api/writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc =
    "Fan-out number writer.  Compares a value vector against every registered\n"
    "threshold element-wise: 1.0 where the comparison holds, else 0.0.";

// value_size lanes or one, none NaN; nothing is sent otherwise. A write that no comparison's thread
// receives any more raises; a source without comparisons takes writes and sends nothing.
void write_numbers(NumberWriterObject& self, Vector value, std::optional<FiniteNumber> timestamp) {
  raise_if_failed(check_numbers("value", {value.view().data, value.size()}, self.state.value_size));
  const std::size_t delivered = send_number(self.state.targets, value, timestamp);
  raise_if_failed(reached(delivered > 0 || self.state.targets.empty()));
}

constexpr char kWriteDoc[] =
    "Compares `value` (`value_size` lanes, or one for every lane) with the threshold of every\n"
    "comparison of the source and sends each 1.0 where it holds, strictly, else 0.0, lane by lane.\n"
    "`timestamp` is in seconds since the epoch, `None` for now. Returns at once; threads apply the\n"
    "values later.\n"
    "Raises `ValueError` for a NaN lane, another lane count, or a timestamp that is not finite;\n"
    "`RuntimeError` when nothing receives the values any more, once its `Quorl` and every\n"
    "`ReactiveCircuit` taken from it are gone.";

constexpr auto kWrite = write_signature("NumberWriter", "value");
const ClassSpec kSpec = writer_class_spec<NumberWriterObject, kWrite, &write_numbers, kWriteDoc>(kDoc);

}  // namespace

const ClassSpec& number_writer_spec() { return kSpec; }

}  // namespace quorl::python
