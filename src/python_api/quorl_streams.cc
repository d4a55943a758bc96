#include "python_api/quorl_streams.h"

#include <utility>

#include "language/runtime_channels.h"
#include "python_api/errors.h"
#include "python_api/gil.h"
#include "python_api/shared_state.h"
#include "python_api/shared_vector.h"

namespace quorl::python {

// A refused thread start comes back as a stop, raised once the runtime lock is released, so the
// runtime and its earlier registrations stay usable.
Status read_channel(QuorlObject& self, std::uint32_t receiver_idx, std::string channel, bool invert) {
  return with_any_shared(self.state,
                         [&](auto& runtime) { return start_reader(runtime, receiver_idx, channel, invert); });
}

Ref make_timed_writer(QuorlObject& self, std::string channel, Frequency frequency) {
  InterpreterLock interpreter;
  TimedChannel timed = checked(add_timed_writer(self.state, channel, frequency, interpreter));
  const LaneShape shape{timed.lanes, timed.categories};
  return SharedVectorObject::into_object(TimedVector{std::move(timed.shared), shape}, Origin::kRuntime);
}

Status stop_timed_writers(QuorlObject& self) {
  return with_any_shared(self.state, [](auto& runtime) { return runtime.channel_manager.clear_timed_writers(); });
}

}  // namespace quorl::python
