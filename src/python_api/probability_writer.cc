// The Python class ProbabilityWriter: a writer of probability lanes to one channel.
#include <optional>
#include <utility>

#include "channels/message.h"
#include "python_api/writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "Passes a probability vector straight through to the circuit.";

// The lanes go as they are: no check of their count or range.
void write_probabilities(ProbabilityWriterObject& self, Vector value, std::optional<double> timestamp) {
  send_value(self.state.sender, std::move(value), timestamp);
}

constexpr auto kWrite = write_signature("ProbabilityWriter", "value");
const ClassSpec kSpec = writer_class_spec<ProbabilityWriterObject, kWrite, &write_probabilities>(kDoc);

}  // namespace

const ClassSpec& probability_writer_spec() { return kSpec; }

}  // namespace quorl::python
