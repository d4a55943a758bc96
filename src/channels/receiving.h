// The receiving threads' bodies: each applies its channel's messages to one leaf, a leaf and its
// negated twin, or a categorical source's category leaves. Each takes the circuit lock once per
// batch: every message waiting when it comes to receive, applied one by one in order. The times
// of the messages that gave way to one (channels/message.h) count as changes of its leaves first.
//
//   read_leaf_loop(ReaderTask<LogProb>{std::move(receiver), circuit, leaf, false});   // until disconnected
#pragma once

#include <cstddef>
#include <cstdint>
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
