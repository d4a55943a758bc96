// The Python class ProbabilityWriter: a writer of probability lanes to one channel.
#include <optional>
#include <utility>

#include "channels/fan_out.h"
#include "channels/message.h"
#include "python_api/errors.h"
#include "python_api/value_checks.h"
#include "python_api/writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "Passes a probability vector straight through to the circuit.";

// value_size lanes or one, each a probability; nothing is sent otherwise. A write that no thread
// receives any more raises.
void write_probabilities(ProbabilityWriterObject& self, Vector value, std::optional<FiniteNumber> timestamp) {
  raise_if_failed(check_probabilities("value", lanes_of(value), LaneShape{self.state.value_size}));
  raise_if_failed(reached(deliver_value(self.state.sender, std::move(value), timestamp)));
}

constexpr char kWriteDoc[] =
    "Sends the probabilities `value` (`value_size` lanes, or one for every lane) to the source: its\n"
    "atom takes `value`, its negated twin 1 - value. `timestamp` is in seconds since the epoch,\n"
    "`None` for now. Returns at once; a thread applies the value later.\n"
    "Raises `ValueError` for lanes that are not probabilities of that count, or a timestamp that is\n"
    "not finite; `RuntimeError` when nothing receives the value any more, once its `Quorl` and every\n"
    "`ReactiveCircuit` taken from it are gone.";

constexpr auto kWrite = write_signature("ProbabilityWriter", "value");
const ClassSpec kSpec = writer_class_spec<ProbabilityWriterObject, kWrite, &write_probabilities, kWriteDoc>(kDoc);

}  // namespace

const ClassSpec& probability_writer_spec() { return kSpec; }

}  // namespace quorl::python
