// The receiving loops, instantiated for every semiring.
#include "channels/receiving.h"

#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#include "circuit/leaf.h"
#include "circuit/semiring.h"
#include "common/vector.h"

namespace quorl {
namespace {

// An observation converted for a leaf, for a leaf and its twin, or for each category leaf, with
// its message's timestamp and the times of the messages that gave way to it.
template <class S>
struct Stamped {
  Observation<S> value;
  double timestamp;
  std::vector<double> superseded;
};
template <class S>
struct StampedPair {
  Observation<S> value;
  Observation<S> complement;
  double timestamp;
  std::vector<double> superseded;
};
// A categorical message's columns converted, one per category leaf in order.
template <class S>
struct StampedColumns {
  std::vector<Observation<S>> values;
  double timestamp;
  std::vector<double> superseded;
};

// apply_in_batches feeds the circuit a batch at a time: every message waiting on the channel is
// prepared by `prepare` outside the circuit lock (the conversions), then the batch is applied in
// order by `apply`, each message on its own with its own timestamp, under one hold of the lock;
// what the leaves hand back (their previous values) is released after the lock. A batch is what
// was queued when the thread came to take it, so one hold lasts about as long as the writers ran
// ahead of it and a busy writer cannot keep the lock from the updates.
template <class S, class Prepare, class Apply>
void apply_in_batches(MessageReceiver& receiver, const SharedCircuit<S>& circuit, Prepare prepare, Apply apply) {
  using Prepared = std::invoke_result_t<Prepare&, ChannelMessage&>;
  std::deque<ChannelMessage> messages;
  std::vector<Prepared> batch;
  while (receiver.receive_all(messages)) {
    batch.reserve(messages.size());
    for (ChannelMessage& message : messages) batch.push_back(prepare(message));
    messages.clear();
    {
      auto held = circuit->lock();
      for (Prepared& item : batch) apply(*held, item);
    }
    batch.clear();
  }
}

}  // namespace

template <class S>
void listen_leaf_pair_loop(ListenerTask<S> task) {
  apply_in_batches<S>(
      task.receiver, task.circuit,
      [](ChannelMessage& message) {
        auto complement = Observation<S>::from_complement(message.value);
        return StampedPair<S>{Observation<S>::from_probabilities(std::move(message.value)), std::move(complement),
                              message.timestamp, std::move(message.superseded)};
      },
      [&task](ReactiveCircuit<S>& circuit, StampedPair<S>& pair) {
        circuit.note_superseded_changes(task.leaf, pair.superseded).ok();
        circuit.note_superseded_changes(task.complement_leaf, pair.superseded).ok();
        // One decision for the pair: a refusal of either leaf keeps both old values.
        circuit.apply_observation_pair(task.leaf, task.complement_leaf, pair.value, pair.complement, pair.timestamp)
            .ok();
      });
}

template <class S>
void read_leaf_loop(ReaderTask<S> task) {
  apply_in_batches<S>(
      task.receiver, task.circuit,
      [invert = task.invert](ChannelMessage& message) {
        return Stamped<S>{invert ? Observation<S>::from_complement(message.value)
                                 : Observation<S>::from_probabilities(std::move(message.value)),
                          message.timestamp, std::move(message.superseded)};
      },
      [&task](ReactiveCircuit<S>& circuit, Stamped<S>& observed) {
        circuit.note_superseded_changes(task.leaf, observed.superseded).ok();
        circuit.apply_observation(task.leaf, observed.value, observed.timestamp).ok();
      });
}

template <class S>
void read_categorical_loop(CategoricalReaderTask<S> task) {
  const std::size_t width = task.value_size;
  apply_in_batches<S>(
      task.receiver, task.circuit,
      [&task, width](ChannelMessage& message) {
        // One observation per complete column, as far as there are leaves for them; columns
        // without lanes give nothing to apply.
        const Vector& value = message.value;
        StampedColumns<S> columns{{}, message.timestamp, std::move(message.superseded)};
        for (std::size_t i = 0; width > 0 && i < task.leaves.size() && (i + 1) * width <= value.size(); ++i) {
          columns.values.push_back(Observation<S>::from_probabilities(value.copy_range(i * width, (i + 1) * width)));
        }
        return columns;
      },
      [&task](ReactiveCircuit<S>& circuit, StampedColumns<S>& columns) {
        for (std::size_t i = 0; i < columns.values.size(); ++i) {
          circuit.note_superseded_changes(task.leaves[i], columns.superseded).ok();
          circuit.apply_observation(task.leaves[i], columns.values[i], columns.timestamp).ok();
        }
      });
}

#define QUORL_INSTANTIATE_LOOPS(S)                         \
  template void listen_leaf_pair_loop<S>(ListenerTask<S>); \
  template void read_leaf_loop<S>(ReaderTask<S>);          \
  template void read_categorical_loop<S>(CategoricalReaderTask<S>);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_LOOPS)

}  // namespace quorl
