#include "python_api/quorl_streams.h"

#include <utility>

#include "language/quorl.h"
#include "python_api/gil.h"
#include "python_api/shared_state.h"
#include "python_api/shared_vector.h"

namespace quorl::python {

// A refused thread start comes back as a stop, raised once the runtime lock is released, so the
// runtime and its earlier registration of the name stay usable.
Status read_channel(QuorlObject& self, std::uint32_t receiver_idx, std::string channel, bool invert) {
  return with_any_shared(
      self.state, [&](auto& runtime) { return runtime.channel_manager.spawn_reader(channel, receiver_idx, invert); });
}

Ref make_timed_writer(QuorlObject& self, std::string channel, double frequency) {
  InterpreterLock interpreter;
  SharedVectorHandle shared = add_timed_writer(self.state, channel, frequency, interpreter);
  return SharedVectorObject::into_object(std::move(shared), Origin::kRuntime);
}

Status stop_timed_writers(QuorlObject& self) {
  return with_any_shared(self.state, [](auto& runtime) { return runtime.channel_manager.clear_timed_writers(); });
}

}  // namespace quorl::python
