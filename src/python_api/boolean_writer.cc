// The Python class BooleanWriter: a writer of truth values to one channel.
#include <optional>

#include "channels/fan_out.h"
#include "channels/message.h"
#include "python_api/errors.h"
#include "python_api/value_checks.h"
#include "python_api/writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.";

// Always one lane, whatever the runtime's lane count. A write that no thread receives any more
// raises.
void write_truth(BooleanWriterObject& self, bool value, std::optional<FiniteNumber> timestamp) {
  raise_if_failed(reached(deliver_value(self.state.sender, Vector{value ? 1.0 : 0.0}, timestamp)));
}

constexpr char kWriteDoc[] =
    "Sends `True` as 1.0 and `False` as 0.0 to the source (its negated twin takes the complement).\n"
    "`timestamp` is in seconds since the epoch, `None` for now. Returns at once; a thread applies\n"
    "the value later.\n"
    "Raises `TypeError` for a value that is not a `bool`, `ValueError` for a timestamp that is not\n"
    "finite, `RuntimeError` when nothing receives the value any more, once its `Quorl` and every\n"
    "`ReactiveCircuit` taken from it are gone.";

constexpr auto kWrite = write_signature("BooleanWriter", "value");
const ClassSpec kSpec = writer_class_spec<BooleanWriterObject, kWrite, &write_truth, kWriteDoc>(kDoc);

}  // namespace

const ClassSpec& boolean_writer_spec() { return kSpec; }

}  // namespace quorl::python
