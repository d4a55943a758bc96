#include "channels/manager.h"

#include <cstdio>
#include <new>

#include "channels/channel.h"
#include "channels/receiving.h"
#include "circuit/semiring.h"

namespace quorl {

template <class S>
ChannelManager<S>::ChannelManager()
    : reactive_circuit(std::make_shared<Mutex<ReactiveCircuit<S>>>(std::size_t{1})),
      audience(std::make_shared<CircuitAudience>()) {}

template <class S>
ChannelManager<S>::~ChannelManager() {
  Status stopped = clear_timed_writers();
  // The members would go in reverse order, the channels first; the teardown's order is fixed.
  reactive_circuit.reset();
  readers.clear();
  listeners.clear();
  categorical_readers.clear();
  channels.clear();
  audience.reset();
  if (!stopped) std::fprintf(stderr, "quorl: %s\n", stopped.error().message.c_str());
}

template <class S>
std::uint32_t ChannelManager<S>::add_named_leaf(const std::string& name, Vector value) {
  Result<std::uint32_t> index = reactive_circuit->lock()->append_leaf(std::move(value), 0.0, name);
  // Stopped after the lock is released, so that the circuit stays usable; a leaf that ran out of
  // memory is a failed allocation of the compile, as any other.
  if (!index && index.error().kind == ErrorKind::kOutOfMemory) throw std::bad_alloc();
  if (!index) panic(index.error().message);
  return *index;
}

template <class S>
std::vector<std::string> ChannelManager<S>::leaf_names() {
  auto circuit = reactive_circuit->lock();
  std::vector<std::string> names;
  names.reserve(circuit->leafs().size());
  for (const Leaf<S>& leaf : circuit->leafs()) names.push_back(leaf.name);
  return names;
}

template <class S>
std::vector<double> ChannelManager<S>::leaf_frequencies() {
  return reactive_circuit->lock()->collect_frequencies();
}

template <class S>
std::vector<std::vector<double>> ChannelManager<S>::leaf_values() {
  auto circuit = reactive_circuit->lock();
  std::vector<std::vector<double>> values;
  values.reserve(circuit->leafs().size());
  for (const Leaf<S>& leaf : circuit->leafs()) values.push_back(S::to_probability(leaf.value).to_list());
  return values;
}

template <class S>
HashMap<std::string, std::size_t> ChannelManager<S>::build_leaf_index() {
  const std::vector<std::string> names = leaf_names();
  HashMap<std::string, std::size_t> index;
  // The first leaf of a name wins; later leaves of that name leave its entry as it is.
  for (std::size_t i = 0; i < names.size(); ++i) index.try_emplace(names[i], i);
  return index;
}

template <class S>
MessageSender ChannelManager<S>::get_or_create_sender(const std::string& name) {
  auto found = channels.find(name);
  if (found == channels.end()) {
    auto [sender, receiver] = make_channel<ChannelMessage>();  // the receiver goes at once
    found = channels.emplace(name, std::move(sender)).first;
  }
  return found->second;
}

template <class S>
std::optional<FanOutTarget> ChannelManager<S>::resolve_target(const WriterTarget& target) const {
  auto found = channels.find(target.channel);
  if (found == channels.end()) return std::nullopt;
  return FanOutTarget{target.threshold, target.greater, found->second};
}

namespace {

// join_if_ended joins the entry's thread when it has ended (a thread never joins itself: only the
// manager's callers do) and says whether it had.
template <class Entry>
bool join_if_ended(Entry& entry) {
  if (!entry.thread->ended()) return false;
  entry.thread->join();
  return true;
}

}  // namespace

template <class S>
void ChannelManager<S>::join_ended() {
  std::erase_if(readers, join_if_ended<ThreadEntry>);
  std::erase_if(listeners, join_if_ended<ThreadEntry>);
  for (CategoricalReaderEntry& reader : categorical_readers) join_if_ended(reader);
}

template <class S>
template <class Task, class Loop>
Result<std::shared_ptr<Thread>> ChannelManager<S>::register_thread(const std::string& name, MessageSender sender,
                                                                   ChannelFeed feed,
                                                                   ChannelCloser<ChannelMessage> closer, Task task,
                                                                   Loop loop) {
  join_ended();
  // Start first: a refused start leaves an older registration of the name working.
  auto owned = std::make_shared<Task>(std::move(task));
  Result<Thread> thread = try_spawn_thread([owned, loop]() mutable { loop(std::move(*owned)); });
  if (!thread) return std::move(thread).error();
  channels.insert_or_assign(name, std::move(sender));
  feeds.insert_or_assign(name, std::move(feed));
  audience->add(std::move(closer));
  return std::make_shared<Thread>(std::move(thread).value());
}

// Each channel starts from what its leaves hold as it is made, to tell which of the messages that
// give way in it would have changed them.

template <class S>
Status ChannelManager<S>::spawn_listener(std::uint32_t leaf, std::uint32_t complement_leaf, const std::string& name) {
  ChannelFeed feed{ChannelFeed::Kind::kListener, {leaf}};
  auto [sender, receiver] = listener_channel<S>(fed_message(*reactive_circuit->lock(), feed));
  ChannelCloser<ChannelMessage> closer(receiver);
  Result<std::shared_ptr<Thread>> thread = register_thread(
      name, std::move(sender), std::move(feed), std::move(closer),
      ListenerTask<S>{std::move(receiver), reactive_circuit, leaf, complement_leaf}, &listen_leaf_pair_loop<S>);
  if (!thread) return std::move(thread).error();
  listeners.push_back(ThreadEntry{name, std::move(*thread)});
  return {};
}

template <class S>
Status ChannelManager<S>::spawn_reader(const std::string& channel, std::uint32_t leaf, bool invert) {
  ChannelFeed feed{ChannelFeed::Kind::kReader, {leaf}, invert};
  auto [sender, receiver] = reader_channel<S>(invert, fed_message(*reactive_circuit->lock(), feed));
  ChannelCloser<ChannelMessage> closer(receiver);
  Result<std::shared_ptr<Thread>> thread =
      register_thread(channel, std::move(sender), std::move(feed), std::move(closer),
                      ReaderTask<S>{std::move(receiver), reactive_circuit, leaf, invert}, &read_leaf_loop<S>);
  if (!thread) return std::move(thread).error();
  readers.push_back(ThreadEntry{channel, std::move(*thread)});
  return {};
}

template <class S>
Status ChannelManager<S>::spawn_categorical_reader(const std::string& topic, std::vector<std::uint32_t> leaves) {
  std::optional<Vector> held;
  std::size_t value_size;
  ChannelFeed feed{ChannelFeed::Kind::kCategoricalReader, leaves, false, 0};
  {
    auto circuit = reactive_circuit->lock();
    value_size = circuit->value_size();
    feed.column_lanes = value_size;
    held = fed_message(*circuit, feed);
  }
  auto [sender, receiver] = categorical_channel<S>(leaves.size(), value_size, held);
  ChannelCloser<ChannelMessage> closer(receiver);
  Result<std::shared_ptr<Thread>> thread =
      register_thread(topic, std::move(sender), std::move(feed), std::move(closer),
                      CategoricalReaderTask<S>{std::move(receiver), std::move(leaves), reactive_circuit, value_size},
                      &read_categorical_loop<S>);
  if (!thread) return std::move(thread).error();
  categorical_readers.push_back(CategoricalReaderEntry{topic, std::move(*thread), value_size});
  return {};
}

namespace {

// lane_or_only: lane `lane` of `value`, whose one lane stands for every lane.
double lane_or_only(const Vector& value, std::size_t lane) { return value.size() == 1 ? value[0] : value[lane]; }

}  // namespace

template <class S>
std::optional<Vector> ChannelManager<S>::fed_value(const std::string& channel) {
  const auto found = feeds.find(channel);
  if (found == feeds.end()) return std::nullopt;
  return fed_message(*reactive_circuit->lock(), found->second);
}

template <class S>
std::optional<Vector> ChannelManager<S>::fed_message(const ReactiveCircuit<S>& circuit, const ChannelFeed& feed) {
  const auto& leafs = circuit.leafs();
  for (std::uint32_t leaf : feed.leaves) {
    if (leaf >= leafs.size() || leafs[leaf].value.empty()) return std::nullopt;
  }
  if (feed.kind != ChannelFeed::Kind::kCategoricalReader) {
    Vector value = S::to_probability(leafs[feed.leaves.front()].value);
    // The reader takes 1 - value in turn, which gives the leaf's value back.
    if (feed.invert) value = value.map([](double p) { return 1.0 - p; });
    return value;
  }
  // A categorical reader cuts a message into columns of column_lanes lanes, one per category;
  // under ProbGradient a category's leaf holds more lanes (its gradients), which no column carries.
  const std::size_t width = feed.column_lanes;
  Vector row = Vector::uninitialized(feed.leaves.size() * width);
  double* lanes = row.mutable_data();
  for (std::size_t k = 0; k < feed.leaves.size(); ++k) {
    const Vector probabilities = S::to_probability(leafs[feed.leaves[k]].value);
    if (probabilities.size() != 1 && probabilities.size() < width) return std::nullopt;
    for (std::size_t lane = 0; lane < width; ++lane) lanes[k * width + lane] = lane_or_only(probabilities, lane);
  }
  return row;
}

template <class S>
Result<SharedVectorHandle> ChannelManager<S>::add_timed_writer(const std::string& channel, double frequency,
                                                               Vector initial) {
  // The sender of get_or_create_sender, registered only once the writer runs.
  auto registered = channels.find(channel);
  std::optional<MessageSender> created;
  if (registered == channels.end()) created.emplace(make_channel<ChannelMessage>().first);  // no receiver
  MessageSender sender = created ? *created : registered->second;

  auto shared = std::make_shared<SharedVectorState>(std::move(initial));
  auto writer = std::make_unique<TimedWriter>(std::move(sender), shared, frequency);
  QUORL_TRY(writer->start());
  if (created) channels.emplace(channel, std::move(*created));
  timed_writers.push_back(std::move(writer));
  return shared;
}

template <class S>
Status ChannelManager<S>::clear_timed_writers() {
  std::vector<std::unique_ptr<TimedWriter>> stopping = std::move(timed_writers);
  timed_writers.clear();
  Status first;
  for (auto& writer : stopping) {
    Status stopped = writer->stop();
    if (!stopped && first.ok()) first = std::move(stopped);
    writer.reset();
  }
  return first;
}

#define QUORL_INSTANTIATE_MANAGER(S) template class ChannelManager<S>;
QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_MANAGER)
#undef QUORL_INSTANTIATE_MANAGER

}  // namespace quorl
