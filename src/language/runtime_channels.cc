/*
 * Attaches readers and timed writers to the channels of a compiled runtime. start_reader checks
 * the leaf against the reactive circuit and refuses any channel that already has an entry in the
 * manager's feeds, then lets the manager spawn the reader. timed_writer_start derives a writer's
 * starting value and shape from the channel's existing feed. add_timed_writer checks the
 * frequency, releases the outer lock, locks the runtime and registers the writer from that start.
 * The macro at the end instantiates the templates for each semiring.
 */
#include "language/runtime_channels.h"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "channels/timed_writer.h"
#include "common/text.h"

namespace quorl {
namespace {

// typed_source_on: the first typed source whose topic is `channel`, if any.
template <class S>
const Source* typed_source_on(const Quorl<S>& runtime, const std::string& channel) {
  // A linear scan in declaration order, so when two typed sources share a topic, the earlier one
  // is named.
  for (const Source& source : runtime.sources) {
    if (source.topic == channel) return &source;
  }
  return nullptr;
}

// receiver_text names what a feed's thread is, for a refusal.
template <class S>
std::string receiver_text(const Quorl<S>& runtime, const ChannelFeed& feed, const std::string& channel) {
  switch (feed.kind) {
    // A reader feed is named by its first leaf index, so the refusal points at the earlier read().
    case ChannelFeed::Kind::kReader: return "an earlier read() into leaf " + std::to_string(feed.leaves.front());
    case ChannelFeed::Kind::kCategoricalReader: return "a categorical source";
    // A listener falls through: its thread is named by the source or comparison on the channel.
    case ChannelFeed::Kind::kListener: break;
  }
  if (const Source* source = typed_source_on(runtime, channel)) return "the source '" + source->atom + "'";
  return "the comparison '" + channel + "'";  // a comparison's channel bears its name
}

}  // namespace

template <class S>
Status start_reader(Quorl<S>& runtime, std::uint32_t leaf, const std::string& channel, bool invert) {
  ChannelManager<S>& manager = runtime.channel_manager;
  // Leaves are only ever appended, so a leaf found now stays for the reader's life.
  const std::size_t leaves = manager.reactive_circuit->lock()->leafs().size();
  // Example: with 5 leaves, leaf 5 gives index_out_of_range(5, 5), while leaves 0 to 4 pass.
  if (leaf >= leaves) return Error::index_out_of_range(leaves, leaf);
  // A feed of any kind on the channel refuses it, since the feeds map keeps one receiver per
  // channel.
  if (const auto found = manager.feeds.find(channel); found != manager.feeds.end()) {
    return Error{ErrorKind::kRuntime, concatenate({"Channel '", channel, "' is already read by ",
                                                   receiver_text(runtime, found->second, channel),
                                                   "; read() takes a channel that nothing reads yet"})};
  }
  // Nothing is registered before both checks pass, so a refusal leaves the manager unchanged.
  return manager.spawn_reader(channel, leaf, invert);
}

template <class S>
Result<TimedStart> timed_writer_start(Quorl<S>& runtime, const std::string& channel) {
  ChannelManager<S>& manager = runtime.channel_manager;
  // An empty result is treated as nothing receiving on the channel.
  std::optional<Vector> initial = manager.fed_value(channel);
  if (!initial) {
    const Source* source = typed_source_on(runtime, channel);
    // Number and Density topics are read only through their comparisons, so their refusal names
    // the matching writer instead.
    if (source != nullptr && (source->dtype == DataType::kNumber || source->dtype == DataType::kDensity)) {
      const std::string_view type = data_type_name(source->dtype);
      return Error{ErrorKind::kRuntime,
                   concatenate({"Channel '", channel, "' is the topic of the ", type, " source '", source->atom,
                                "', which only its comparisons read, so a timed writer cannot feed it: its ", type,
                                "Writer, make_writer('", channel, "'), does"})};
    }
    return Error{ErrorKind::kRuntime,
                 concatenate({"Nothing reads the channel '", channel,
                              "': a timed writer takes the topic of a Probability, Boolean or Categorical source, "
                              "a comparison's channel, or a channel given to read()"})};
  }
  const ChannelFeed& feed = manager.feeds.at(channel);
  if (feed.kind == ChannelFeed::Kind::kCategoricalReader) {
    // A categorical feed takes one column per category leaf: 3 category leaves in feed.leaves give
    // categories 3, with lanes taken from feed.column_lanes.
    return TimedStart{std::move(*initial), feed.column_lanes, feed.leaves.size()};
  }
  // Any other feed takes the runtime's value_size lanes and categories 0.
  return TimedStart{std::move(*initial), runtime.value_size, 0};
}

Result<TimedChannel> add_timed_writer(AnyQuorl runtime, const std::string& channel, double frequency,
                                      OuterLock& outer) {
  // The frequency is checked before any lock changes hands, and a frequency without a period
  // panics rather than returning an error.
  if (Result<Period> period = period_of(frequency); !period) panic(period.error().message);
  // Declared before the runtime lock, so it is destroyed after it: the outer lock returns only
  // once the runtime lock is released.
  OuterRelease released(outer);
  return std::visit(
      [&](const auto& shared) -> Result<TimedChannel> {
        auto quorl = shared->lock();
        Result<TimedStart> start = timed_writer_start(*quorl, channel);
        // A refused start returns before the manager is touched.
        QUORL_TRY(start);
        Result<SharedVectorHandle> added =
            quorl->channel_manager.add_timed_writer(channel, frequency, std::move(start->initial));
        QUORL_TRY(added);
        // Only start->initial was moved from, so lanes and categories are still valid to read
        // here.
        return TimedChannel{std::move(added).value(), start->lanes, start->categories};
      },
      runtime);
}

#define QUORL_INSTANTIATE_RUNTIME_CHANNELS(S)                                          \
  template Status start_reader<S>(Quorl<S>&, std::uint32_t, const std::string&, bool); \
  template Result<TimedStart> timed_writer_start<S>(Quorl<S>&, const std::string&);
// Instantiates both templates once for each semiring the list macro names.
QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_RUNTIME_CHANNELS)
#undef QUORL_INSTANTIATE_RUNTIME_CHANNELS

}  // namespace quorl
