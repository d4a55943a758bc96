#include "python_api/quorl_streams.h"

#include <algorithm>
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

namespace {

// timed_channel_shape: what the channel of a timed writer takes. A categorical source's topic
// takes its rows, unless a reader registered since took the name; any other channel the lanes of
// one leaf. Read under the runtime lock, just before the writer takes the channel's sender.
template <class S>
LaneShape timed_channel_shape(Quorl<S>& runtime, const std::string& channel) {
  ChannelManager<S>& manager = runtime.channel_manager;
  const bool read =
      std::ranges::any_of(manager.readers, [&](const ThreadEntry& reader) { return reader.channel == channel; });
  if (!read) {
    if (Result<CategoricalWriter> rows = manager.categorical_writer(runtime.categorical_sources, channel)) {
      return LaneShape{rows->value_size, rows->n_categories};
    }
  }
  return LaneShape{runtime.value_size};
}

}  // namespace

Ref make_timed_writer(QuorlObject& self, std::string channel, Frequency frequency) {
  const LaneShape shape =
      with_any_shared(self.state, [&](auto& runtime) { return timed_channel_shape(runtime, channel); });
  InterpreterLock interpreter;
  SharedVectorHandle shared = add_timed_writer(self.state, channel, frequency, interpreter);
  return SharedVectorObject::into_object(TimedVector{std::move(shared), shape}, Origin::kRuntime);
}

Status stop_timed_writers(QuorlObject& self) {
  return with_any_shared(self.state, [](auto& runtime) { return runtime.channel_manager.clear_timed_writers(); });
}

}  // namespace quorl::python
