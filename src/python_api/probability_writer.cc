// The Python class ProbabilityWriter: a writer of probability lanes to one channel.
#include <optional>
#include <utility>

#include "channels/message.h"
#include "python_api/binding.h"
#include "python_api/writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "Passes a probability vector straight through to the circuit.";

// The lanes go as they are: no check of their count or range.
Ref write_probabilities(ProbabilityWriterObject& self, Vector value, std::optional<double> timestamp) {
  send_value(self.state.sender, std::move(value), timestamp);
  return Ref::none();
}

constexpr auto kWrite = instance_method("ProbabilityWriter", "write", "value", "timestamp");
constexpr MethodSpec kMethods[] = {method<kWrite, &write_probabilities>()};

const ClassSpec kSpec = state_class<ProbabilityWriterObject>("ProbabilityWriter", kDoc, kMethods);

}  // namespace

const ClassSpec& probability_writer_spec() { return kSpec; }

}  // namespace quorl::python
