// The receiving loops and their channels, instantiated for every semiring.
#include "channels/receiving.h"

#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "circuit/leaf.h"
#include "circuit/semiring.h"
#include "common/vector.h"

namespace quorl {
namespace {

// The changes of a slot, by the leaves that take it.
template <class S>
bool pair_changes(LaneView held, LaneView next) {
  return probabilities_change<S>(held, next, false) || probabilities_change<S>(held, next, true);
}
template <class S>
bool value_changes(LaneView held, LaneView next) {
  return probabilities_change<S>(held, next, false);
}
template <class S>
bool complement_changes(LaneView held, LaneView next) {
  return probabilities_change<S>(held, next, true);
}

// Superseded: one slot's share of the messages that gave way to a message, ready for its leaves:
// the oldest message's lanes for them, converted as the message's own (and their complement for
// a listener's twin), which the leaves test against what they hold; the times of the later ones
// that changed them; and whether the message itself changes what the last of those left them.
template <class S>
struct Superseded {
  std::optional<Observation<S>> first;
  std::optional<Observation<S>> first_twin;
  double first_time = 0.0;
  std::vector<double> times;
  bool message_changes = true;

  // note counts them as changes of `leaf` and, for a listener, of `twin`: the oldest where it
  // would have changed them, then the kept times. It says how the message then counts: had every
  // message been applied, the leaves would hold what the last counted one carried, so after a
  // counted one the message counts only where it changes that (kUncounted: the caller counts it).
  Counting note(ReactiveCircuit<S>& circuit, std::uint32_t leaf, std::optional<std::uint32_t> twin) {
    bool first_changes = first && circuit.would_change(leaf, *first);
    if (first && twin && !first_changes) first_changes = circuit.would_change(*twin, *first_twin);
    const std::span<const double> oldest(&first_time, first_changes ? 1 : 0);
    for (std::optional<std::uint32_t> fed : {std::optional<std::uint32_t>(leaf), twin}) {
      if (!fed) continue;
      circuit.note_superseded_changes(*fed, oldest).ok();
      circuit.note_superseded_changes(*fed, times).ok();
    }
    return first_changes || !times.empty() ? Counting::kUncounted : Counting::kCounted;
  }

  // count_message feeds the leaves' filters the message's time where note left it to the caller
  // and the message changes what the counted ones left.
  void count_message(ReactiveCircuit<S>& circuit, Counting counting, double timestamp,
                     std::initializer_list<std::uint32_t> leaves) const {
    if (counting == Counting::kCounted || !message_changes) return;
    for (std::uint32_t fed : leaves) circuit.note_superseded_changes(fed, {&timestamp, 1}).ok();
  }
};

// superseded takes the share of slot `slot` out of what gave way to `message`: none when nothing
// did. `convert` makes the oldest message's observations of the slot's lanes; `changes` is the
// rule of the slot's leaves, by which the message's lanes of the slot (none where it is too short
// for it) are compared with those the last counted one left.
template <class S, class Convert>
std::unique_ptr<Superseded<S>> superseded(ChannelMessage& message, std::size_t slot, std::optional<LaneView> lanes,
                                          FeedRule::Changes changes, Convert convert) {
  if (!message.gave_way) return nullptr;
  GaveWay& gone = *message.gave_way;
  auto share = std::make_unique<Superseded<S>>();
  share->first_time = gone.first_time;
  if (slot < gone.times.size()) share->times = std::move(gone.times[slot]);
  if (slot < gone.held.size() && gone.held[slot] && lanes) {
    share->message_changes = changes(gone.held[slot]->view(), *lanes);
  }
  convert(gone.first, *share);
  return share;
}

// An observation converted for a leaf, for a leaf and its twin, or for each category leaf, with
// its message's timestamp and what gave way to it (mostly nothing).
template <class S>
struct Stamped {
  Observation<S> value;
  double timestamp;
  std::unique_ptr<Superseded<S>> gave_way;
};
template <class S>
struct StampedPair {
  Observation<S> value;
  Observation<S> complement;
  double timestamp;
  std::unique_ptr<Superseded<S>> gave_way;
};
// A categorical message's columns converted, one per category leaf in order.
template <class S>
struct StampedColumns {
  std::vector<Observation<S>> values;
  double timestamp;
  std::vector<std::unique_ptr<Superseded<S>>> gave_way;  // per category; empty when nothing gave way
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
std::pair<MessageSender, MessageReceiver> listener_channel() {
  return make_channel<ChannelMessage>(FeedRule{&pair_changes<S>});
}

template <class S>
std::pair<MessageSender, MessageReceiver> reader_channel(bool invert) {
  return make_channel<ChannelMessage>(FeedRule{invert ? &complement_changes<S> : &value_changes<S>});
}

template <class S>
std::pair<MessageSender, MessageReceiver> categorical_channel(std::size_t categories, std::size_t column_lanes) {
  // Without lanes per column no category takes anything: no slot.
  return make_channel<ChannelMessage>(FeedRule{&value_changes<S>, column_lanes > 0 ? categories : 0, column_lanes});
}

template <class S>
void listen_leaf_pair_loop(ListenerTask<S> task) {
  apply_in_batches<S>(
      task.receiver, task.circuit,
      [](ChannelMessage& message) {
        auto complement = Observation<S>::from_complement(message.value);
        auto gave_way = superseded<S>(message, 0, message.value.view(), &pair_changes<S>,
                                      [](const Vector& first, Superseded<S>& share) {
                                        share.first_twin = Observation<S>::from_complement(first);
                                        share.first = Observation<S>::from_probabilities(first);
                                      });
        message.gave_way.reset();
        return StampedPair<S>{Observation<S>::from_probabilities(std::move(message.value)), std::move(complement),
                              message.timestamp, std::move(gave_way)};
      },
      [&task](ReactiveCircuit<S>& circuit, StampedPair<S>& pair) {
        const Counting counting =
            pair.gave_way ? pair.gave_way->note(circuit, task.leaf, task.complement_leaf) : Counting::kCounted;
        // One decision for the pair: a refusal of either leaf keeps both old values.
        circuit
            .apply_observation_pair(task.leaf, task.complement_leaf, pair.value, pair.complement, pair.timestamp,
                                    ChangeTest::kTolerance, counting)
            .ok();
        if (pair.gave_way)
          pair.gave_way->count_message(circuit, counting, pair.timestamp, {task.leaf, task.complement_leaf});
      });
}

template <class S>
void read_leaf_loop(ReaderTask<S> task) {
  const bool invert = task.invert;
  const auto observe = [invert](Vector value) {
    return invert ? Observation<S>::from_complement(value) : Observation<S>::from_probabilities(std::move(value));
  };
  const FeedRule::Changes changes = invert ? &complement_changes<S> : &value_changes<S>;
  apply_in_batches<S>(
      task.receiver, task.circuit,
      [&observe, changes](ChannelMessage& message) {
        auto gave_way =
            superseded<S>(message, 0, message.value.view(), changes,
                          [&observe](const Vector& first, Superseded<S>& share) { share.first = observe(first); });
        message.gave_way.reset();
        return Stamped<S>{observe(std::move(message.value)), message.timestamp, std::move(gave_way)};
      },
      [&task](ReactiveCircuit<S>& circuit, Stamped<S>& observed) {
        const Counting counting =
            observed.gave_way ? observed.gave_way->note(circuit, task.leaf, std::nullopt) : Counting::kCounted;
        circuit.apply_observation(task.leaf, observed.value, observed.timestamp, ChangeTest::kTolerance, counting).ok();
        if (observed.gave_way) observed.gave_way->count_message(circuit, counting, observed.timestamp, {task.leaf});
      });
}

template <class S>
void read_categorical_loop(CategoricalReaderTask<S> task) {
  const std::size_t width = task.value_size;
  // The columns of a message that the leaves take: complete ones, as far as there are leaves.
  const auto columns = [&task, width](const Vector& value) {
    std::size_t count = 0;
    while (width > 0 && count < task.leaves.size() && (count + 1) * width <= value.size()) ++count;
    return count;
  };
  apply_in_batches<S>(
      task.receiver, task.circuit,
      [&task, width, &columns](ChannelMessage& message) {
        // One observation per complete column; columns without lanes give nothing to apply.
        const Vector& value = message.value;
        StampedColumns<S> stamped{{}, message.timestamp, {}};
        for (std::size_t i = 0; i < columns(value); ++i) {
          stamped.values.push_back(Observation<S>::from_probabilities(value.copy_range(i * width, (i + 1) * width)));
        }
        if (message.gave_way) {
          for (std::size_t i = 0; i < task.leaves.size(); ++i) {
            std::optional<LaneView> lanes;
            if (i < stamped.values.size()) lanes = LaneView{value.view().data + i * width, width};
            stamped.gave_way.push_back(superseded<S>(
                message, i, lanes, &value_changes<S>, [i, width, &columns](const Vector& first, Superseded<S>& share) {
                  if (i < columns(first)) {
                    share.first = Observation<S>::from_probabilities(first.copy_range(i * width, (i + 1) * width));
                  }
                }));
          }
          message.gave_way.reset();
        }
        return stamped;
      },
      [&task](ReactiveCircuit<S>& circuit, StampedColumns<S>& stamped) {
        for (std::size_t i = 0; i < task.leaves.size(); ++i) {
          Counting counting = Counting::kCounted;
          if (i < stamped.gave_way.size() && stamped.gave_way[i]) {
            counting = stamped.gave_way[i]->note(circuit, task.leaves[i], std::nullopt);
          }
          if (i >= stamped.values.size()) continue;
          circuit
              .apply_observation(task.leaves[i], stamped.values[i], stamped.timestamp, ChangeTest::kTolerance, counting)
              .ok();
          if (counting == Counting::kUncounted) {
            stamped.gave_way[i]->count_message(circuit, counting, stamped.timestamp, {task.leaves[i]});
          }
        }
      });
}

#define QUORL_INSTANTIATE_LOOPS(S)                                                                     \
  template std::pair<MessageSender, MessageReceiver> listener_channel<S>();                            \
  template std::pair<MessageSender, MessageReceiver> reader_channel<S>(bool);                          \
  template std::pair<MessageSender, MessageReceiver> categorical_channel<S>(std::size_t, std::size_t); \
  template void listen_leaf_pair_loop<S>(ListenerTask<S>);                                             \
  template void read_leaf_loop<S>(ReaderTask<S>);                                                      \
  template void read_categorical_loop<S>(CategoricalReaderTask<S>);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_LOOPS)

}  // namespace quorl
