// The Python class ProbabilityWriter: a writer of probabilities to one channel.
#include "python_api/classes.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "Passes a probability vector straight through to the circuit.";

const ClassSpec kSpec = plain_class("ProbabilityWriter", kDoc);

}  // namespace

const ClassSpec& probability_writer_spec() { return kSpec; }

}  // namespace quorl::python
