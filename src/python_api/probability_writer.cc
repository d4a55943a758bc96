// The Python class ProbabilityWriter: a writer of probability lanes to one channel.
#include <optional>
#include <utility>

#include "channels/message.h"
#include "python_api/errors.h"
#include "python_api/value_checks.h"
#include "python_api/writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "Passes a probability vector straight through to the circuit.";

// value_size lanes or one, each a probability; nothing is sent otherwise.
void write_probabilities(ProbabilityWriterObject& self, Vector value, std::optional<FiniteNumber> timestamp) {
  raise_if_failed(check_probabilities("value", lanes_of(value), LaneShape{self.state.value_size}));
  send_value(self.state.sender, std::move(value), timestamp);
}

constexpr auto kWrite = write_signature("ProbabilityWriter", "value");
const ClassSpec kSpec = writer_class_spec<ProbabilityWriterObject, kWrite, &write_probabilities>(kDoc);

}  // namespace

const ClassSpec& probability_writer_spec() { return kSpec; }

}  // namespace quorl::python
