// The receiving threads' bodies: each applies its channel's messages to one leaf, a leaf and its
// negated twin, or a categorical source's category leaves. Each takes the circuit lock once per
// batch: every message waiting when it comes to receive, applied one by one in order. The
// messages that gave way to one (channels/message.h) count as changes of its leaves first, where
// they would have changed them. Each body reads a channel made for it, which follows what its
// leaves hold from their values when it was made and tells changes with the leaves' own tolerance;
// a body never writes the lanes of a message wider than kOwnedLanes, which the channel may share.
//
//   auto [sender, receiver] = reader_channel<LogProb>(false, Vector{0.5});   // the leaf holds 0.5
//   read_leaf_loop(ReaderTask<LogProb>{std::move(receiver), circuit, leaf, false});   // until disconnected
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "channels/message.h"
#include "circuit/reactive.h"

namespace quorl {

template <class S>
struct ListenerTask {
  MessageReceiver receiver;
  SharedCircuit<S> circuit;
  std::uint32_t leaf;             // takes the value
  std::uint32_t complement_leaf;  // takes 1 - value
};

template <class S>
struct ReaderTask {
  MessageReceiver receiver;
  SharedCircuit<S> circuit;
  std::uint32_t leaf;
  bool invert;  // apply 1 - value instead
};

template <class S>
struct CategoricalReaderTask {
  MessageReceiver receiver;
  std::vector<std::uint32_t> leaves;  // one per category, in category order
  SharedCircuit<S> circuit;
  std::size_t value_size;  // lanes per category column
};

// The channels of the bodies: a listener's, whose slot changes where the leaf or its twin would;
// a reader's, of a leaf fed the value or (`invert`) its complement; a categorical reader's, of one
// slot per category, each `column_lanes` lanes. `leaves` is what the leaves hold as the channel is
// made, as a message that would change none of them carries it (ChannelManager::fed_value); none
// where that is unknown, so that the first message counts as a change.
template <class S>
std::pair<MessageSender, MessageReceiver> listener_channel(const std::optional<Vector>& leaves);
template <class S>
std::pair<MessageSender, MessageReceiver> reader_channel(bool invert, const std::optional<Vector>& leaves);
template <class S>
std::pair<MessageSender, MessageReceiver> categorical_channel(std::size_t categories, std::size_t column_lanes,
                                                              const std::optional<Vector>& leaves);

// The thread bodies. Each returns when its channel is disconnected, or stops when the circuit
// lock is poisoned, applying nothing of the batch it holds. A message that the leaf update refuses
// (an index past the leaves, an empty ProbGradient value) is dropped whole; the thread goes on.
template <class S>
void listen_leaf_pair_loop(ListenerTask<S> task);
template <class S>
void read_leaf_loop(ReaderTask<S> task);
template <class S>
void read_categorical_loop(CategoricalReaderTask<S> task);

}  // namespace quorl
