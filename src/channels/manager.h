// ChannelManager: connects the named channels of one compiled runtime to its circuit.
//
// It owns the shared circuit, the sender registered last under every channel name, the handles
// of the receiving threads it started and the runtime's timed writers. A receiving thread runs
// until its channel has no sender left, or until nothing can read the circuit any more (the
// manager and every circuit handle taken with the audience are gone); each registration joins the
// threads that have ended since, so that a replaced channel's thread gives its stack back. It has
// no lock of its own: its owner uses it under the runtime lock; the circuit lock is taken inside
// only for short steps.
//
//   ChannelManager<LogProb> manager;
//   std::uint32_t rain = manager.add_named_leaf("rain", Vector{0.0});
//   std::uint32_t not_rain = manager.add_named_leaf("-rain", Vector{1.0});
//   Status listening = manager.spawn_listener(rain, not_rain, "/s/rain");
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/audience.h"
#include "channels/channel.h"
#include "channels/fan_out.h"
#include "channels/message.h"
#include "channels/shared_vector.h"
#include "channels/thread.h"
#include "channels/timed_writer.h"
#include "circuit/reactive.h"
#include "common/error.h"
#include "common/hash.h"

namespace quorl {

// A receiving thread's entry: its channel name and a shared handle on the thread.
struct ThreadEntry {
  std::string channel;
  std::shared_ptr<Thread> thread;
};

// A categorical reader's entry also keeps the lanes per category column it was started with:
// under ProbGradient the circuit widens its lanes later in the compile, the reader's columns
// stay as they were.
struct CategoricalReaderEntry {
  std::string channel;
  std::shared_ptr<Thread> thread;
  std::size_t value_size;
};

// ChannelFeed: what the receiving thread registered under a channel name does with a message:
// the leaves that take it and how.
struct ChannelFeed {
  enum class Kind { kListener, kReader, kCategoricalReader };
  Kind kind;
  // A listener's leaf (its twin takes the complement), a reader's leaf, or a categorical reader's
  // category leaves in category order.
  std::vector<std::uint32_t> leaves;
  // A reader's leaf takes 1 - value.
  bool invert = false;
  // A categorical reader's lanes per category column.
  std::size_t column_lanes = 0;
};

template <class S>
class ChannelManager {
 public:
  // A manager with a new circuit of one lane and nothing else.
  ChannelManager();
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;
  // The teardown: stops and joins the timed writers in creation order, then releases the
  // circuit, the thread handles (detaching the threads that run on), the channels and the
  // audience, in that order: unless a circuit handle taken with it still holds the audience, the
  // receiving channels close. A failure to stop a timed writer is written to the standard error
  // stream, never thrown. It is the one teardown, so no call can find the circuit released.
  ~ChannelManager();

  SharedCircuit<S> reactive_circuit;
  std::vector<ThreadEntry> readers;
  std::vector<ThreadEntry> listeners;
  std::vector<CategoricalReaderEntry> categorical_readers;
  std::vector<std::unique_ptr<TimedWriter>> timed_writers;
  HashMap<std::string, MessageSender> channels;
  // The feed of the receiving thread registered under each name, replaced along with its sender.
  // A name registered without a receiver has none, so a name has a feed exactly while a thread
  // receives on it.
  HashMap<std::string, ChannelFeed> feeds;
  // Whoever can read the circuit: the manager, and every circuit handle taken together with it.
  // The receiving channels of the registrations close when the last of them lets go.
  std::shared_ptr<CircuitAudience> audience;

  // add_named_leaf appends a leaf made from probabilities and returns its index. A leaf that runs
  // out of memory throws std::bad_alloc, the circuit left as it was.
  std::uint32_t add_named_leaf(const std::string& name, Vector value);

  std::vector<std::string> leaf_names();
  std::vector<double> leaf_frequencies();
  // leaf_values gives every leaf's value in probability form, all lanes.
  std::vector<std::vector<double>> leaf_values();
  // build_leaf_index maps every leaf name to the index of its first leaf.
  HashMap<std::string, std::size_t> build_leaf_index();

  // get_or_create_sender returns a sender of the channel registered under `name`, registering a
  // channel without receiver when there is none.
  MessageSender get_or_create_sender(const std::string& name);
  // resolve_target gives the comparison's fan-out target when its channel is registered.
  std::optional<FanOutTarget> resolve_target(const WriterTarget& target) const;

  // The registrations: each joins the listed threads that have ended, starts a receiving thread
  // on a new channel, then registers the channel's sender under the name (replacing an older
  // one) and lists the thread. The entries of ended readers and listeners go; a categorical
  // reader's stays, as categorical_writer reads its column width. A thread the system refuses
  // gives a stop (ErrorKind::kStop) before anything is registered: the caller stops once it has
  // released its locks, which then stay usable.
  Status spawn_listener(std::uint32_t leaf, std::uint32_t complement_leaf, const std::string& name);
  Status spawn_reader(const std::string& channel, std::uint32_t leaf, bool invert);
  // The reader cuts each message into columns of the circuit's lane count at this call.
  Status spawn_categorical_reader(const std::string& topic, std::vector<std::uint32_t> leaves);

  // categorical_writer: the writer of the first of `sources` (the categorical sources as the
  // language records them: a topic and the categories) whose topic is `channel`, with the column
  // width of the categorical reader registered last on `channel`; the circuit's lane count when
  // there is none. The circuit lock is taken for that count either way, inside the caller's
  // runtime lock.
  template <class SourceRecord>
  Result<CategoricalWriter> categorical_writer(const std::vector<SourceRecord>& sources, const std::string& channel);

  // fed_value: what the leaves of the thread receiving on `channel` hold now, as a message to it
  // would carry it, so that sending it changes nothing: a listener's leaf and a reader's in
  // probability form, all lanes (a reader that inverts: 1 - value), a categorical reader's columns
  // one after the other (a one-lane leaf stands for every lane of its column). Nothing when no
  // thread receives on `channel`, or when its leaves cannot give such a message (a leaf past the
  // circuit's, an empty value, a category with fewer lanes than a column). Takes the circuit lock.
  std::optional<Vector> fed_value(const std::string& channel);
  // fed_message is fed_value for the thread that `feed` describes, read from `circuit`.
  static std::optional<Vector> fed_message(const ReactiveCircuit<S>& circuit, const ChannelFeed& feed);

  // add_timed_writer starts a writer that resends a shared vector on `channel`, starting from
  // `initial`, and returns that vector. The frequency must have a period. A writer that cannot
  // start (a refused thread: ErrorKind::kStop) is refused before anything is registered or listed.
  Result<SharedVectorHandle> add_timed_writer(const std::string& channel, double frequency, Vector initial);

  // clear_timed_writers stops and joins every timed writer in creation order, leaves the list
  // empty, and then reports the first failure.
  Status clear_timed_writers();

 private:
  // join_ended joins every listed thread that has ended.
  void join_ended();
  // register_thread starts `loop` on `task`, then registers `sender` and `feed` under `name` and
  // the receiving channel (closed by `closer`) with the audience; it gives the thread's shared
  // handle for the caller's list.
  template <class Task, class Loop>
  Result<std::shared_ptr<Thread>> register_thread(const std::string& name, MessageSender sender, ChannelFeed feed,
                                                  ChannelCloser<ChannelMessage> closer, Task task, Loop loop);
};

template <class S>
template <class SourceRecord>
Result<CategoricalWriter> ChannelManager<S>::categorical_writer(const std::vector<SourceRecord>& sources,
                                                                const std::string& channel) {
  for (const SourceRecord& source : sources) {
    if (source.topic != channel) continue;
    const std::size_t n_categories = source.categories.size();
    // The circuit lock is held only for this read, before the sender is looked up.
    std::size_t value_size = reactive_circuit->lock()->value_size();
    for (const CategoricalReaderEntry& reader : categorical_readers) {
      if (reader.channel == channel) value_size = reader.value_size;
    }
    return CategoricalWriter{get_or_create_sender(channel), n_categories, value_size};
  }
  return Error{ErrorKind::kRuntime, "No categorical source with channel '" + channel + "' found"};
}

}  // namespace quorl
