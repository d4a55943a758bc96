// The receiving loops, instantiated for every semiring.
#include "channels/receiving.h"

#include <optional>
#include <utility>

#include "circuit/leaf.h"
#include "circuit/semiring.h"
#include "common/vector.h"

namespace quorl {

// The loops convert each value into the semiring's form before they take the circuit lock, so
// that the lock is held only for the leaf updates themselves.
template <class S>
void listen_leaf_pair_loop(ListenerTask<S> task) {
  while (std::optional<ChannelMessage> message = task.receiver.receive()) {
    auto complement = Observation<S>::from_complement(message->value);
    auto value = Observation<S>::from_probabilities(std::move(message->value));
    auto circuit = task.circuit->lock();
    // One decision for the pair: a refusal of either leaf keeps both old values.
    circuit->apply_observation_pair(task.leaf, task.complement_leaf, value, complement, message->timestamp).ok();
  }
}

template <class S>
void read_leaf_loop(ReaderTask<S> task) {
  while (std::optional<ChannelMessage> message = task.receiver.receive()) {
    auto value = task.invert ? Observation<S>::from_complement(message->value)
                             : Observation<S>::from_probabilities(std::move(message->value));
    auto circuit = task.circuit->lock();
    circuit->apply_observation(task.leaf, value, message->timestamp).ok();
  }
}

template <class S>
void read_categorical_loop(CategoricalReaderTask<S> task) {
  const std::size_t width = task.value_size;
  while (std::optional<ChannelMessage> message = task.receiver.receive()) {
    auto circuit = task.circuit->lock();
    if (width == 0) continue;  // columns without lanes: nothing to apply
    const Vector& value = message->value;
    for (std::size_t i = 0; i < task.leaves.size() && (i + 1) * width <= value.size(); ++i) {
      circuit->apply_leaf_value(task.leaves[i], value.copy_range(i * width, (i + 1) * width), message->timestamp)
          .ok();
    }
  }
}

#define QUORL_INSTANTIATE_LOOPS(S)                                 \
  template void listen_leaf_pair_loop<S>(ListenerTask<S>);         \
  template void read_leaf_loop<S>(ReaderTask<S>);                  \
  template void read_categorical_loop<S>(CategoricalReaderTask<S>);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_LOOPS)

}  // namespace quorl
