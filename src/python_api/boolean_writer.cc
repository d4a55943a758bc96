// The Python class BooleanWriter: a writer of truth values to one channel.
#include <optional>

#include "channels/message.h"
#include "python_api/binding.h"
#include "python_api/writers.h"

namespace quorl::python {
namespace {

constexpr const char* kDoc = "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.";

// Always one lane, whatever the runtime's lane count.
Ref write_truth(BooleanWriterObject& self, bool value, std::optional<double> timestamp) {
  send_value(self.state.sender, Vector{value ? 1.0 : 0.0}, timestamp);
  return Ref::none();
}

constexpr auto kWrite = instance_method("BooleanWriter", "write", "value", "timestamp");
constexpr MethodSpec kMethods[] = {method<kWrite, &write_truth>()};

const ClassSpec kSpec = state_class<BooleanWriterObject>("BooleanWriter", kDoc, kMethods);

}  // namespace

const ClassSpec& boolean_writer_spec() { return kSpec; }

}  // namespace quorl::python
