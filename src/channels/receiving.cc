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

// The changes of a slot, by the leaves that take it (a listener's: pair_probabilities_change).
template <class S>
bool value_changes(LaneView held, LaneView next) {
  return probabilities_change<S>(held, next, false);
}
template <class S>
bool complement_changes(LaneView held, LaneView next) {
  return probabilities_change<S>(held, next, true);
}

// What the messages that gave way to a message left the leaves of slot `slot`: the times at which
// applying them in order would have changed those leaves, and the lanes those would then hold;
// nothing where they would have changed nothing.
std::span<const double> times_left(const GaveWay* gone, std::size_t slot) {
  if (gone == nullptr || slot >= gone->times.size()) return {};
  return gone->times[slot];
}
const Vector* lanes_left(const GaveWay* gone, std::size_t slot) {
  if (times_left(gone, slot).empty() || slot >= gone->held.size() || !gone->held[slot]) return nullptr;
  return &*gone->held[slot];
}

// count_left feeds `leaves` the times at which the messages that gave way to a message would have
// changed them. The bodies then give the leaves the value those messages left, uncounted (its
// change is among the times) and whatever its difference (kExact), so that the message itself is
// measured against it, as it would have been had every message been applied.
template <class S>
void count_left(ReactiveCircuit<S>& circuit, const GaveWay* gone, std::size_t slot,
                std::initializer_list<std::uint32_t> leaves) {
  for (std::uint32_t fed : leaves) circuit.note_superseded_changes(fed, times_left(gone, slot)).ok();
}

// Left: what the messages that gave way to a message left its leaves, made only for such a
// message: their record, whose times count, and per slot that they changed the lanes they left,
// converted for the slot's leaf and, for a listener, for its twin.
template <class S>
struct Left {
  std::shared_ptr<const GaveWay> record;
  std::vector<std::optional<Observation<S>>> values;       // per slot
  std::vector<std::optional<Observation<S>>> complements;  // per slot, for a twin
};

template <class S>
using Convert = Observation<S> (*)(const Vector&);

// take_left gives `leaf` what the messages that gave way to a message left slot `slot` of it, if
// they changed it: their times of change (count_left), then their value, uncounted and exact.
template <class S>
void take_left(ReactiveCircuit<S>& circuit, const std::unique_ptr<Left<S>>& left, std::size_t slot, std::uint32_t leaf,
               double timestamp) {
  if (!left || !left->values[slot]) return;
  count_left(circuit, left->record.get(), slot, {leaf});
  circuit.apply_observation(leaf, *left->values[slot], timestamp, ChangeTest::kExact, Counting::kUncounted).ok();
}

// left_of takes what gave way to `message`, none when nothing did, converting the lanes left in
// each of `slots` slots with `convert`, and with `complement` where given.
template <class S>
std::unique_ptr<Left<S>> left_of(ChannelMessage& message, std::size_t slots, Convert<S> convert,
                                 Convert<S> complement = nullptr) {
  if (!message.gave_way) return nullptr;
  auto left = std::make_unique<Left<S>>();
  left->record = std::move(message.gave_way);
  left->values.resize(slots);
  if (complement != nullptr) left->complements.resize(slots);
  for (std::size_t s = 0; s < slots; ++s) {
    const Vector* lanes = lanes_left(left->record.get(), s);
    if (lanes == nullptr) continue;
    left->values[s].emplace(convert(*lanes));
    if (complement != nullptr) left->complements[s].emplace(complement(*lanes));
  }
  return left;
}

// An observation converted for a leaf, for a leaf and its twin, or for each category leaf, with
// its message's timestamp and what the messages that gave way to it left (mostly nothing).
template <class S>
struct Stamped {
  Observation<S> value;
  double timestamp;
  std::unique_ptr<Left<S>> left;
};
template <class S>
struct StampedPair {
  Observation<S> value;
  Observation<S> complement;
  double timestamp;
  std::unique_ptr<Left<S>> left;
};
// A categorical message's columns converted, one per category leaf in order.
template <class S>
struct StampedColumns {
  std::vector<Observation<S>> values;
  double timestamp;
  std::unique_ptr<Left<S>> left;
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

// observe converts a message's lanes for its leaves: in place where its channel keeps no share
// of them (up to kOwnedLanes lanes), else into lanes of its own, as the channel may read them on,
// as what the leaves hold. The lanes that messages which gave way left are only read, as well.
template <class S>
Observation<S> observe(Vector& value) {
  if (value.size() <= kOwnedLanes) return Observation<S>::from_probabilities(std::move(value));
  return Observation<S>::from_read_only(value);
}

}  // namespace

template <class S>
std::pair<MessageSender, MessageReceiver> listener_channel(const std::optional<Vector>& leaves) {
  const FeedRule rule{&pair_probabilities_change<S>};
  return make_channel<ChannelMessage>(rule, FeedTrack::holding(rule, leaves));
}

template <class S>
std::pair<MessageSender, MessageReceiver> reader_channel(bool invert, const std::optional<Vector>& leaves) {
  const FeedRule rule{invert ? &complement_changes<S> : &value_changes<S>};
  return make_channel<ChannelMessage>(rule, FeedTrack::holding(rule, leaves));
}

template <class S>
std::pair<MessageSender, MessageReceiver> categorical_channel(std::size_t categories, std::size_t column_lanes,
                                                              const std::optional<Vector>& leaves) {
  // Without lanes per column no category takes anything: no slot.
  const FeedRule rule{&value_changes<S>, column_lanes > 0 ? categories : 0, column_lanes};
  return make_channel<ChannelMessage>(rule, FeedTrack::holding(rule, leaves));
}

template <class S>
void listen_leaf_pair_loop(ListenerTask<S> task) {
  apply_in_batches<S>(
      task.receiver, task.circuit,
      [](ChannelMessage& message) {
        Observation<S> complement = Observation<S>::from_complement(message.value);
        auto left = left_of<S>(message, 1, &Observation<S>::from_read_only, &Observation<S>::from_complement);
        return StampedPair<S>{observe<S>(message.value), std::move(complement), message.timestamp, std::move(left)};
      },
      [&task](ReactiveCircuit<S>& circuit, StampedPair<S>& pair) {
        // One decision for the pair: a refusal of either leaf keeps both old values.
        if (pair.left && pair.left->values[0]) {
          count_left(circuit, pair.left->record.get(), 0, {task.leaf, task.complement_leaf});
          circuit
              .apply_observation_pair(task.leaf, task.complement_leaf, *pair.left->values[0],
                                      *pair.left->complements[0], pair.timestamp, ChangeTest::kExact,
                                      Counting::kUncounted)
              .ok();
        }
        circuit.apply_observation_pair(task.leaf, task.complement_leaf, pair.value, pair.complement, pair.timestamp)
            .ok();
      });
}

template <class S>
void read_leaf_loop(ReaderTask<S> task) {
  const bool invert = task.invert;
  apply_in_batches<S>(
      task.receiver, task.circuit,
      [invert](ChannelMessage& message) {
        auto left = left_of<S>(message, 1, invert ? &Observation<S>::from_complement : &Observation<S>::from_read_only);
        return Stamped<S>{invert ? Observation<S>::from_complement(message.value) : observe<S>(message.value),
                          message.timestamp, std::move(left)};
      },
      [&task](ReactiveCircuit<S>& circuit, Stamped<S>& observed) {
        take_left(circuit, observed.left, 0, task.leaf, observed.timestamp);
        circuit.apply_observation(task.leaf, observed.value, observed.timestamp).ok();
      });
}

template <class S>
void read_categorical_loop(CategoricalReaderTask<S> task) {
  const std::size_t width = task.value_size;
  apply_in_batches<S>(
      task.receiver, task.circuit,
      [&task, width](ChannelMessage& message) {
        // One observation per complete column, as far as there are leaves; columns without lanes
        // give nothing to apply.
        const Vector& value = message.value;
        StampedColumns<S> stamped{
            {}, message.timestamp, left_of<S>(message, task.leaves.size(), &Observation<S>::from_read_only)};
        for (std::size_t i = 0; width > 0 && i < task.leaves.size() && (i + 1) * width <= value.size(); ++i) {
          stamped.values.push_back(Observation<S>::from_probabilities(value.copy_range(i * width, (i + 1) * width)));
        }
        return stamped;
      },
      [&task](ReactiveCircuit<S>& circuit, StampedColumns<S>& stamped) {
        for (std::size_t i = 0; i < task.leaves.size(); ++i) {
          take_left(circuit, stamped.left, i, task.leaves[i], stamped.timestamp);
          if (i < stamped.values.size()) {
            circuit.apply_observation(task.leaves[i], stamped.values[i], stamped.timestamp).ok();
          }
        }
      });
}

#define QUORL_INSTANTIATE_LOOPS(S)                                                                          \
  template std::pair<MessageSender, MessageReceiver> listener_channel<S>(const std::optional<Vector>&);     \
  template std::pair<MessageSender, MessageReceiver> reader_channel<S>(bool, const std::optional<Vector>&); \
  template std::pair<MessageSender, MessageReceiver> categorical_channel<S>(std::size_t, std::size_t,       \
                                                                            const std::optional<Vector>&);  \
  template void listen_leaf_pair_loop<S>(ListenerTask<S>);                                                  \
  template void read_leaf_loop<S>(ReaderTask<S>);                                                           \
  template void read_categorical_loop<S>(CategoricalReaderTask<S>);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_LOOPS)

}  // namespace quorl
