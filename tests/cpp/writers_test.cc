// Writer resolution on runtime records built by hand: the writer of each source kind, the
// skipped comparisons, the refusal of unknown atoms, and writers resolved twice.
#include "language/writers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "channels/channel.h"
#include "test_messages.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::drain;
using testing::LanesEqual;

// register_channel registers a new channel under `name`, as a registration does, and keeps its
// receiving end for the test.
template <class S>
MessageReceiver register_channel(Quorl<S>& runtime, const std::string& name) {
  // Inserts the sender under name in the manager's channel map, replacing any earlier one, and
  // returns the receiver so the test can drain what writers send there.
  auto [sender, receiver] = make_channel<ChannelMessage>();
  runtime.channel_manager.channels.insert_or_assign(name, std::move(sender));
  return std::move(receiver);
}

// fed_by tells whether the channel registered under that name is the one sender writes to. A name
// missing from the map gives false.
template <class S>
bool fed_by(Quorl<S>& runtime, const std::string& channel, const MessageSender& sender) {
  auto found = runtime.channel_manager.channels.find(channel);
  return found != runtime.channel_manager.channels.end() && found->second.same_channel(sender);
}

// The targets' thresholds, flags and channels, to compare with what was compiled.
template <class S>
void expect_targets(Quorl<S>& runtime, const std::vector<FanOutTarget>& targets,
                    const std::vector<WriterTarget>& expected) {
  // A failed ASSERT here returns only from this helper, so the caller's later checks still run.
  ASSERT_EQ(targets.size(), expected.size());
  for (std::size_t k = 0; k < targets.size(); ++k) {
    EXPECT_EQ(targets[k].threshold, expected[k].threshold);
    EXPECT_EQ(targets[k].greater, expected[k].greater);
    // On failure the expected channel name is printed, to show which comparison lost its sender.
    EXPECT_TRUE(fed_by(runtime, expected[k].channel, targets[k].sender)) << expected[k].channel;
  }
}

template <class S>
void resolve_every_kind() {
  // Names the semiring in every failure, since this body runs once for each semiring.
  SCOPED_TRACE(S::name);
  Quorl<S> runtime;
  runtime.value_size = 3;  // what the writers of lanes hold, for the values they take
  ChannelManager<S>& manager = runtime.channel_manager;
  const std::uint32_t burglary = manager.add_named_leaf("burglary", Vector{0.0});
  const std::uint32_t not_burglary = manager.add_named_leaf("-burglary", Vector{1.0});
  // The listener on '/s/burglary' together with the three channels below make four channels before
  // resolution, and the final count of five shows only alarm's topic gets added.
  ASSERT_TRUE(manager.spawn_listener(burglary, not_burglary, "/s/burglary").ok());
  MessageReceiver hot = register_channel(runtime, "temp_kitchen_gt_50");
  MessageReceiver cold = register_channel(runtime, "temp_kitchen_lt_10");
  // count_lt_3 is registered with no receiver kept; registration alone keeps its comparison in the
  // number writer.
  manager.get_or_create_sender("count_lt_3");
  runtime.sources = {
      {"burglary", "/s/burglary", DataType::kProbability},
      {"alarm", "/s/alarm", DataType::kBoolean},
      {"temp(kitchen)", "/s/temp", DataType::kDensity},
      {"count", "/s/count", DataType::kNumber},
      {"quiet", "/s/quiet", DataType::kNumber},
  };
  // temp_kitchen_gt_99 is never registered, so that comparison is dropped from the density writer
  // while the other two keep their order.
  runtime.writer_targets["temp(kitchen)"] = {
      {50.0, true, "temp_kitchen_gt_50"}, {99.0, true, "temp_kitchen_gt_99"}, {10.0, false, "temp_kitchen_lt_10"}};
  runtime.writer_targets["count"] = {{3.0, false, "count_lt_3"}};

  Result<Writer> probability = resolve_writer_targets(runtime, "burglary");
  ASSERT_TRUE(probability.ok());
  ASSERT_TRUE(std::holds_alternative<ProbabilityWriter>(*probability));
  EXPECT_TRUE(fed_by(runtime, "/s/burglary", std::get<ProbabilityWriter>(*probability).sender));
  // The writer carries the runtime's value_size of 3, not the one lane of the burglary leaves.
  EXPECT_EQ(std::get<ProbabilityWriter>(*probability).value_size, 3u);

  // A topic without a registration gets a channel of its own, without a receiver.
  Result<Writer> boolean = resolve_writer_targets(runtime, "alarm");
  ASSERT_TRUE(boolean.ok());
  ASSERT_TRUE(std::holds_alternative<BooleanWriter>(*boolean));
  EXPECT_TRUE(fed_by(runtime, "/s/alarm", std::get<BooleanWriter>(*boolean).sender));

  // The comparison whose channel is not registered is skipped; the others keep their order.
  Result<Writer> density = resolve_writer_targets(runtime, "temp(kitchen)");
  ASSERT_TRUE(density.ok());
  ASSERT_TRUE(std::holds_alternative<DensityWriter>(*density));
  expect_targets(runtime, std::get<DensityWriter>(*density).targets,
                 {{50.0, true, "temp_kitchen_gt_50"}, {10.0, false, "temp_kitchen_lt_10"}});
  EXPECT_EQ(std::get<DensityWriter>(*density).value_size, 3u);

  Result<Writer> number = resolve_writer_targets(runtime, "count");
  ASSERT_TRUE(number.ok());
  ASSERT_TRUE(std::holds_alternative<NumberWriter>(*number));
  expect_targets(runtime, std::get<NumberWriter>(*number).targets, {{3.0, false, "count_lt_3"}});
  EXPECT_EQ(std::get<NumberWriter>(*number).value_size, 3u);

  // A source that no comparison concerns: a writer without targets.
  Result<Writer> quiet = resolve_writer_targets(runtime, "quiet");
  ASSERT_TRUE(quiet.ok());
  ASSERT_TRUE(std::holds_alternative<NumberWriter>(*quiet));
  // quiet has no writer_targets entry, so its number writer comes back with no comparisons rather
  // than an error.
  EXPECT_TRUE(std::get<NumberWriter>(*quiet).targets.empty());

  // Resolution registers only the topic that had no channel, and never a comparison's channel.
  EXPECT_EQ(manager.channels.size(), 5u);
  EXPECT_FALSE(manager.channels.contains("temp_kitchen_gt_99"));
  // Resolution alone sends nothing on the comparison channels.
  EXPECT_TRUE(drain(hot).empty());
  EXPECT_TRUE(drain(cold).empty());
}

TEST(WriterResolutionTest, EachSourceKindGetsItsWriterInEverySemiring) {
  resolve_every_kind<LogProb>();
  resolve_every_kind<MaxProduct>();
  resolve_every_kind<Fuzzy>();
  resolve_every_kind<Boolean>();
  resolve_every_kind<ProbGradient>();
}

// Only an exact match with a typed source's atom resolves. Differences of spacing or case, a rule
// head, a target, a topic, the empty string and a categorical topic all give the same kRuntime
// message.
TEST(WriterResolutionTest, OnlyTheTypedSourcesAtomsAreFound) {
  Quorl<Fuzzy> runtime;
  runtime.sources = {{"temp(kitchen)", "/s/temp", DataType::kNumber}};
  runtime.categorical_sources = {{{"red", "green"}, "/colour"}};
  runtime.rules = {Rule{std::nullopt, "alarm", {"hot"}, {}, "alarm if hot."}};
  runtime.targets = {{"fire", "/fire"}};
  // Each atom is copied into a std::string so it can be concatenated into the expected message.
  for (const std::string atom :
       {"nope", "temp( kitchen)", "Temp(kitchen)", " temp(kitchen)", "alarm", "fire", "/s/temp", "", "/colour"}) {
    Result<Writer> writer = resolve_writer_targets(runtime, atom);
    ASSERT_FALSE(writer.ok()) << atom;
    EXPECT_EQ(writer.error().kind, ErrorKind::kRuntime);
    EXPECT_EQ(writer.error().message, "Source '" + atom + "' not found");
  }
  // A category is not found either, and the message says what feeds it.
  Result<Writer> category = resolve_writer_targets(runtime, "green");
  ASSERT_FALSE(category.ok());
  EXPECT_EQ(category.error().message,
            "Source 'green' not found; 'green' is a category of the categorical source on '/colour': "
            "make_categorical_writer('/colour') feeds it");
  // Failed lookups register no channel.
  EXPECT_TRUE(runtime.channel_manager.channels.empty());
}

// resolve_topic_writer finds a source by its channel rather than its atom. Only a categorical
// topic gets a hint naming make_categorical_writer; a target's topic, an atom or a category gets
// the plain message.
TEST(WriterResolutionTest, ATopicFindsItsTypedSourceAndACategoricalTopicNamesItsWriter) {
  Quorl<Fuzzy> runtime;
  MessageReceiver burglary = register_channel(runtime, "/s/burglary");
  runtime.sources = {{"burglary", "/s/burglary", DataType::kProbability}};
  runtime.categorical_sources = {{{"red", "green"}, "/colour"}};
  runtime.targets = {{"fire", "/fire"}};
  Result<Writer> writer = resolve_topic_writer(runtime, "/s/burglary");
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(std::holds_alternative<ProbabilityWriter>(*writer));
  EXPECT_TRUE(fed_by(runtime, "/s/burglary", std::get<ProbabilityWriter>(*writer).sender));
  struct Row {
    const char* channel;
    std::string message;
  };
  const Row rows[] = {
      {"/colour",
       "No source with channel '/colour' found; '/colour' is the topic of a categorical source: "
       "make_categorical_writer('/colour') feeds it"},
      {"/fire", "No source with channel '/fire' found"},
      {"burglary", "No source with channel 'burglary' found"},
      {"red", "No source with channel 'red' found"},
  };
  for (const Row& row : rows) {
    Result<Writer> refused = resolve_topic_writer(runtime, row.channel);
    ASSERT_FALSE(refused.ok()) << row.channel;
    EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
    EXPECT_EQ(refused.error().message, row.message);
  }
  // Only the channel registered at the start is left, so refusals add none.
  EXPECT_EQ(runtime.channel_manager.channels.size(), 1u);
}

// When two sources share an atom, the first in runtime.sources decides both the writer kind and
// the channel, and '/second' is never registered.
TEST(WriterResolutionTest, TheFirstSourceOfAnAtomDecides) {
  Quorl<Fuzzy> runtime;
  MessageReceiver first = register_channel(runtime, "/first");
  MessageReceiver comparison = register_channel(runtime, "x_gt_1");
  runtime.sources = {{"x", "/first", DataType::kProbability}, {"x", "/second", DataType::kNumber}};
  runtime.writer_targets["x"] = {{1.0, true, "x_gt_1"}};
  Result<Writer> writer = resolve_writer_targets(runtime, "x");
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(std::holds_alternative<ProbabilityWriter>(*writer));
  EXPECT_TRUE(fed_by(runtime, "/first", std::get<ProbabilityWriter>(*writer).sender));
  EXPECT_FALSE(runtime.channel_manager.channels.contains("/second"));

  // With the order swapped, a number writer results, and its comparisons come from writer_targets
  // for x.
  runtime.sources = {{"x", "/first", DataType::kNumber}, {"x", "/second", DataType::kProbability}};
  writer = resolve_writer_targets(runtime, "x");
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(std::holds_alternative<NumberWriter>(*writer));
  expect_targets(runtime, std::get<NumberWriter>(*writer).targets, {{1.0, true, "x_gt_1"}});
}

TEST(WriterResolutionTest, ResolvingTwiceGivesTwoWritersOnTheSameChannels) {
  Quorl<LogProb> runtime;
  MessageReceiver burglary = register_channel(runtime, "/s/burglary");
  MessageReceiver above = register_channel(runtime, "t_gt_5");
  MessageReceiver below = register_channel(runtime, "t_lt_0");
  runtime.sources = {{"burglary", "/s/burglary", DataType::kProbability}, {"t", "/s/t", DataType::kNumber}};
  runtime.writer_targets["t"] = {{5.0, true, "t_gt_5"}, {0.0, false, "t_lt_0"}};

  Result<Writer> first = resolve_writer_targets(runtime, "burglary");
  Result<Writer> second = resolve_writer_targets(runtime, "burglary");
  ASSERT_TRUE(first.ok() && second.ok());
  const MessageSender& one = std::get<ProbabilityWriter>(*first).sender;
  const MessageSender& two = std::get<ProbabilityWriter>(*second).sender;
  // Two resolutions give two senders, but both write to the channel already registered for
  // '/s/burglary'.
  EXPECT_TRUE(one.same_channel(two));
  // Both writers feed the one receiver, which gets the messages in the order sent, each with its
  // timestamp.
  send_value(one, Vector{0.25}, 1.0);
  send_value(two, Vector{0.75}, 2.0);
  std::vector<ChannelMessage> received = drain(burglary);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(LanesEqual(received[0].value, {0.25}));
  EXPECT_TRUE(LanesEqual(received[1].value, {0.75}));
  EXPECT_EQ(received[1].timestamp, 2.0);

  // A number writer turns each value into one message per comparison: 1.0 where it holds.
  Result<Writer> numbers_one = resolve_writer_targets(runtime, "t");
  Result<Writer> numbers_two = resolve_writer_targets(runtime, "t");
  ASSERT_TRUE(numbers_one.ok() && numbers_two.ok());
  // Each send compares its value with both thresholds, so each comparison channel gets two
  // messages, one per send, in send order.
  send_number(std::get<NumberWriter>(*numbers_one).targets, Vector{7.0}, 3.0);
  send_number(std::get<NumberWriter>(*numbers_two).targets, Vector{-1.0}, 4.0);
  std::vector<ChannelMessage> above_received = drain(above);
  std::vector<ChannelMessage> below_received = drain(below);
  ASSERT_EQ(above_received.size(), 2u);
  ASSERT_EQ(below_received.size(), 2u);
  EXPECT_TRUE(LanesEqual(above_received[0].value, {1.0}));  // 7 > 5
  EXPECT_TRUE(LanesEqual(above_received[1].value, {0.0}));  // -1 > 5 fails
  EXPECT_TRUE(LanesEqual(below_received[0].value, {0.0}));  // 7 < 0 fails
  EXPECT_TRUE(LanesEqual(below_received[1].value, {1.0}));  // -1 < 0
}

}  // namespace
}  // namespace quorl
