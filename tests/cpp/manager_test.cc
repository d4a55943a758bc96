/*
 * Checks how ChannelManager<S> ties message channels to circuit leaves. A listener writes a leaf
 * and its twin, a reader writes one leaf (optionally inverted), a categorical reader writes one
 * leaf per column, and a timed writer sends a shared vector. Each registration starts a thread
 * that applies messages to the shared circuit asynchronously, so tests poll with eventually before
 * reading leaf probabilities. Registering a channel again replaces its channel and joins threads
 * whose channels have ended. The tests also cover refused thread starts, the value a channel would
 * carry (fed_value), the join failures reported when stopping timed writers, and teardown on
 * destruction.
 */
#include "channels/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "test_threads.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LanesEqual;
using testing::LanesNear;
using testing::panic_text;

// set_lanes changes the lane count of the manager's circuit.
template <class S>
void set_lanes(ChannelManager<S>& manager, std::size_t lanes) {
  // Locks the shared circuit just for this statement to change its lane count.
  manager.reactive_circuit->lock()->set_value_size(lanes);
}

template <class S>
std::vector<double> probabilities(ChannelManager<S>& manager, std::uint32_t leaf) {
  // leaf_values reports probabilities, converted back from the semiring's form, and at throws if
  // the leaf does not exist.
  return manager.leaf_values().at(leaf);
}

// Holds only the two fields that categorical_writer reads from its sources: the category names and
// the topic.
struct Categorical {
  std::vector<std::string> categories;
  std::string topic;
};

TEST(ChannelManagerTest, ANewManagerHasNothing) {
  ChannelManager<LogProb> manager;
  EXPECT_TRUE(manager.leaf_names().empty());
  EXPECT_TRUE(manager.leaf_frequencies().empty());
  EXPECT_TRUE(manager.leaf_values().empty());
  EXPECT_TRUE(manager.build_leaf_index().empty());
  EXPECT_FALSE(manager.resolve_target(WriterTarget{1.0, true, "x"}).has_value());
  EXPECT_TRUE(manager.channels.empty());
  // A new circuit starts with one lane.
  EXPECT_EQ(manager.reactive_circuit->lock()->value_size(), 1u);
}

TEST(ChannelManagerTest, NamedLeavesInEverySemiring) {
  struct Row {
    SemiringTag tag;
    double reported;
  };
  // Boolean reports 1.0 for 0.3 because any probability above 0 becomes true.
  for (const Row& row : {Row{SemiringTag::kLogProb, 0.3}, Row{SemiringTag::kFuzzy, 0.3},
                         Row{SemiringTag::kBoolean, 1.0}, Row{SemiringTag::kProbGradient, 0.3}}) {
    visit_semiring(row.tag, [&]<class S>(S) {
      SCOPED_TRACE(S::name);
      ChannelManager<S> manager;
      EXPECT_EQ(manager.add_named_leaf("a", Vector{0.3}), 0u);
      EXPECT_EQ(manager.add_named_leaf("b", Vector{0.0}), 1u);
      // A repeated name still gets a new leaf, index 2, but the name index maps "a" to its first
      // leaf, 0.
      EXPECT_EQ(manager.add_named_leaf("a", Vector{0.5}), 2u);
      EXPECT_EQ(manager.leaf_names(), (std::vector<std::string>{"a", "b", "a"}));
      EXPECT_EQ(manager.leaf_frequencies(), (std::vector<double>{0.0, 0.0, 0.0}));
      EXPECT_NEAR(probabilities(manager, 0)[0], row.reported, 1e-15);
      EXPECT_EQ(probabilities(manager, 1)[0], 0.0);  // exp(-inf) under the logarithms
      const HashMap<std::string, std::size_t> index = manager.build_leaf_index();
      EXPECT_EQ(index.size(), 2u);
      EXPECT_EQ(index.at("a"), 0u);
      EXPECT_EQ(index.at("b"), 1u);
    });
  }
}

TEST(ChannelManagerTest, SendersWithoutAReceiverDropTheirMessages) {
  ChannelManager<Fuzzy> manager;
  MessageSender first = manager.get_or_create_sender("/nobody");
  MessageSender second = manager.get_or_create_sender("/nobody");
  // Both calls return the one channel registered for the name, which is why the manager holds one
  // channel below.
  EXPECT_TRUE(first.same_channel(second));
  // With no receiver the send returns a non-empty result.
  EXPECT_TRUE(first.send(ChannelMessage{Vector{0.5}, 1.0}).has_value());
  EXPECT_FALSE(manager.resolve_target(WriterTarget{2.0, false, "missing"}).has_value());
  EXPECT_EQ(manager.channels.size(), 1u);
}

TEST(ChannelManagerTest, AListenerAppliesEveryMessageEvenOneSentBeforeItRuns) {
  ChannelManager<Fuzzy> manager;
  // The leaf and its twin start at 0 and 1, so the assertions can only pass once the message has
  // been applied.
  const std::uint32_t leaf = manager.add_named_leaf("rain", Vector{0.0});
  const std::uint32_t twin = manager.add_named_leaf("-rain", Vector{1.0});
  ASSERT_TRUE(manager.spawn_listener(leaf, twin, "/s/rain").ok());
  ASSERT_EQ(manager.listeners.size(), 1u);
  EXPECT_EQ(manager.listeners[0].channel, "/s/rain");

  MessageSender writer = manager.get_or_create_sender("/s/rain");
  send_value(writer, Vector{0.25}, 1.0);
  // The listener writes p to the leaf and 1 - p to the twin: 0.25 and 0.75.
  ASSERT_TRUE(eventually([&] { return probabilities(manager, twin)[0] == 0.75; }));
  EXPECT_EQ(probabilities(manager, leaf)[0], 0.25);

  // resolve_target hands back the channel's current sender along with the threshold and direction
  // it was given.
  const std::optional<FanOutTarget> target = manager.resolve_target(WriterTarget{3.0, true, "/s/rain"});
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(target->sender.same_channel(writer));
  EXPECT_EQ(target->threshold, 3.0);
  EXPECT_TRUE(target->greater);
}

// A reader registered on "/a" replaces the channel. The earlier sender still reaches the
// listener's thread, and the new sender reaches the inverted reader, which stores 1 - 0.1 = 0.9 in
// leaf r.
TEST(ChannelManagerTest, ARegistrationAgainLeavesEarlierSendersOnTheOlderThread) {
  ChannelManager<Fuzzy> manager;
  manager.add_named_leaf("a", Vector{0.0});
  manager.add_named_leaf("-a", Vector{1.0});
  manager.add_named_leaf("r", Vector{0.0});
  ASSERT_TRUE(manager.spawn_listener(0, 1, "/a").ok());
  MessageSender before = manager.get_or_create_sender("/a");
  ASSERT_TRUE(manager.spawn_reader("/a", 2, true).ok());
  MessageSender after = manager.get_or_create_sender("/a");
  EXPECT_FALSE(before.same_channel(after));
  EXPECT_EQ(manager.readers.size(), 1u);
  EXPECT_EQ(manager.listeners.size(), 1u);

  send_value(before, Vector{0.4}, 1.0);  // the listener: both leaves
  send_value(after, Vector{0.1}, 1.0);   // the inverted reader: leaf r only
  ASSERT_TRUE(eventually([&] { return probabilities(manager, 1)[0] == 0.6; }));
  ASSERT_TRUE(eventually([&] { return probabilities(manager, 2)[0] == 0.9; }));
  EXPECT_EQ(probabilities(manager, 0)[0], 0.4);
}

TEST(ChannelManagerTest, ARegistrationJoinsTheThreadsWhoseChannelsHaveEnded) {
  ChannelManager<Fuzzy> manager;
  manager.add_named_leaf("a", Vector{0.0});
  manager.add_named_leaf("-a", Vector{1.0});
  ASSERT_TRUE(manager.spawn_listener(0, 1, "/a").ok());
  ASSERT_TRUE(manager.spawn_categorical_reader("/c", {0, 1}).ok());
  // Readers in their place leave the listener and the categorical reader without a sender.
  ASSERT_TRUE(manager.spawn_reader("/a", 0, false).ok());
  ASSERT_TRUE(manager.spawn_reader("/c", 0, false).ok());
  std::optional<MessageSender> held;
  for (int k = 0; k < 100; ++k) {
    ASSERT_TRUE(manager.spawn_reader("/r", 0, false).ok());
    if (k == 50) held = manager.get_or_create_sender("/r");
  }
  // Every thread ends but those of /a, /c, the last /r and reader 50, which `held` still feeds.
  const auto ended = [](const auto& entries) {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return entry.thread->ended(); }));
  };
  ASSERT_TRUE(eventually([&] {
    // All listeners and the one categorical reader end, while exactly four readers stay live.
    return ended(manager.listeners) == manager.listeners.size() && ended(manager.categorical_readers) == 1 &&
           ended(manager.readers) + 4 == manager.readers.size();
  }));

  // This registration joins the ended threads. Only the four live readers and the new one remain,
  // and the listener list is emptied.
  ASSERT_TRUE(manager.spawn_reader("/s", 0, false).ok());
  EXPECT_EQ(manager.readers.size(), 5u);
  for (const ThreadEntry& reader : manager.readers) EXPECT_FALSE(reader.thread->ended()) << reader.channel;
  EXPECT_TRUE(manager.listeners.empty());
  // A categorical reader's entry stays for its column width; its thread is joined.
  ASSERT_EQ(manager.categorical_readers.size(), 1u);
  EXPECT_FALSE(manager.categorical_readers[0].thread->joinable());
  send_value(*held, Vector{0.25}, 1.0);
  EXPECT_TRUE(eventually([&] { return probabilities(manager, 0)[0] == 0.25; }));
}

// Turns a Result into a Status so that every row's start function has one type.
template <class T>
Status status_of(const Result<T>& result) {
  return result.ok() ? Status() : Status(result.error());
}

// start_refused makes the thread start fail. Every kind of registration must then return a thread
// refusal and leave the manager as it was: the older reader keeps its channel and its sender still
// applies values.
TEST(ChannelManagerTest, ARefusedThreadIsHandedBackAndLeavesTheOlderRegistrationWorking) {
  ChannelManager<Fuzzy> manager;
  manager.add_named_leaf("r", Vector{0.0});
  manager.add_named_leaf("-r", Vector{1.0});
  ASSERT_TRUE(manager.spawn_reader("/r", 0, false).ok());
  MessageSender registered = manager.get_or_create_sender("/r");

  struct Row {
    const char* registration;
    std::function<Status()> start;
  };
  const Row rows[] = {
      {"listener", [&] { return manager.spawn_listener(0, 1, "/r"); }},
      {"reader", [&] { return manager.spawn_reader("/r", 0, true); }},
      {"categorical reader",
       [&] {
         return manager.spawn_categorical_reader("/r", {0, 1});
       }},
      {"timed writer on a registered channel",
       [&] { return status_of(manager.add_timed_writer("/r", 1000.0, Vector{0.0})); }},
      {"timed writer on a new channel",
       [&] { return status_of(manager.add_timed_writer("/new", 1000.0, Vector{0.0})); }},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(testing::IsThreadRefusal(testing::start_refused(row.start))) << row.registration;
  }
  EXPECT_TRUE(manager.listeners.empty());
  EXPECT_EQ(manager.readers.size(), 1u);
  EXPECT_TRUE(manager.categorical_readers.empty());
  EXPECT_TRUE(manager.timed_writers.empty());
  EXPECT_EQ(manager.channels.size(), 1u);
  EXPECT_TRUE(manager.get_or_create_sender("/r").same_channel(registered));
  send_value(registered, Vector{0.7}, 1.0);
  EXPECT_TRUE(eventually([&] { return probabilities(manager, 0)[0] == 0.7; }));
}

// The categorical reader records the two lanes in force when it registered. Widening the circuit
// to five lanes afterwards does not change the width of the columns it cuts.
TEST(ChannelManagerTest, ACategoricalReaderSplitsByTheLaneCountOfItsRegistration) {
  ChannelManager<Fuzzy> manager;
  set_lanes(manager, 2);
  for (const char* category : {"red", "green"}) manager.add_named_leaf(category, Vector{0.0, 0.0});
  ASSERT_TRUE(manager.spawn_categorical_reader("/colour", {0, 1}).ok());
  EXPECT_EQ(manager.categorical_readers.at(0).value_size, 2u);
  set_lanes(manager, 5);  // as ProbGradient widens the lanes after the readers are registered

  const std::vector<Categorical> sources{
      {{"x"}, "/other"}, {{"red", "green"}, "/colour"}, {{"a", "b", "c"}, "/colour"}};
  Result<CategoricalWriter> writer = manager.categorical_writer(sources, "/colour");
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(writer->n_categories, 2u);
  EXPECT_EQ(writer->value_size, 2u);  // the columns its reader cuts, not the circuit's count now
  // A channel without a categorical reader has no columns of its own: the circuit's count.
  Result<CategoricalWriter> unread = manager.categorical_writer(sources, "/other");
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(unread->value_size, 5u);

  // Five lanes are split into columns of two: leaf 0 takes {0.1, 0.2}, leaf 1 takes {0.3, 0.4},
  // and the fifth lane is not used.
  send_value(writer->sender, Vector{0.1, 0.2, 0.3, 0.4, 0.5}, 1.0);
  ASSERT_TRUE(eventually([&] { return probabilities(manager, 1) == std::vector<double>{0.3, 0.4}; }));
  EXPECT_EQ(probabilities(manager, 0), (std::vector<double>{0.1, 0.2}));

  Result<CategoricalWriter> missing = manager.categorical_writer(sources, "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No categorical source with channel '/none' found");
}

TEST(ChannelManagerTest, ACategoricalWriterTakesTheCircuitLockAlsoWhenItsReaderGivesTheWidth) {
  ChannelManager<Fuzzy> manager;
  manager.add_named_leaf("red", Vector{0.0});
  ASSERT_TRUE(manager.spawn_categorical_reader("/colour", {0}).ok());
  // Panicking while holding the circuit lock poisons it, so any later lock attempt panics with
  // kPoisonedLockMessage.
  panic_text([&] {
    auto held = manager.reactive_circuit->lock();
    panic("broken");
  });
  const std::vector<Categorical> sources{{{"red"}, "/colour"}};
  EXPECT_EQ(panic_text([&] { static_cast<void>(manager.categorical_writer(sources, "/colour")); }),
            kPoisonedLockMessage);
  // A failed lookup takes no lock.
  EXPECT_FALSE(manager.categorical_writer(sources, "/none").ok());
}

// fed_value rebuilds, from the receiving leaves, what a message on the channel would carry. The
// inverted reader gives 1 - p per lane, {0.875, 0.0}, and the categorical reader joins its leaves'
// two-lane columns in order.
TEST(ChannelManagerTest, AFedValueIsWhatTheReceiversLeavesHoldAsAMessageWouldCarryIt) {
  ChannelManager<LogProb> manager;
  set_lanes(manager, 2);
  for (const char* name : {"a", "-a", "r", "day", "night", "short"}) manager.add_named_leaf(name, Vector{0.0, 0.0});
  {
    auto circuit = manager.reactive_circuit->lock();
    ASSERT_TRUE(circuit->apply_leaf_value(0, Vector{0.25, 0.5}, 1.0).ok());
    ASSERT_TRUE(circuit->apply_leaf_value(1, Vector{0.75, 0.5}, 1.0).ok());
    ASSERT_TRUE(circuit->apply_leaf_value(2, Vector{0.125, 1.0}, 1.0).ok());
    ASSERT_TRUE(circuit->apply_leaf_value(3, Vector{0.3, 0.9}, 1.0).ok());
    ASSERT_TRUE(circuit->apply_leaf_value(4, Vector{0.7, 0.1}, 1.0).ok());
    // A single lane is stored as is and stands for every lane, so its column in fed_value is {0.6,
    // 0.6}.
    ASSERT_TRUE(circuit->apply_leaf_value(5, Vector{0.6}, 1.0).ok());  // one lane for every lane
  }
  ASSERT_TRUE(manager.spawn_listener(0, 1, "/a").ok());
  ASSERT_TRUE(manager.spawn_reader("/r", 2, false).ok());
  ASSERT_TRUE(manager.spawn_reader("/inverted", 2, true).ok());
  ASSERT_TRUE(manager.spawn_categorical_reader("/when", {3, 4, 5}).ok());
  // Leaf 9 does not exist, so fed_value has nothing to give for this channel.
  ASSERT_TRUE(manager.spawn_reader("/gone", 9, false).ok());  // no leaf 9
  manager.get_or_create_sender("/unread");

  struct Row {
    const char* channel;
    std::optional<std::vector<double>> value;
  };
  const Row rows[] = {
      {"/a", std::vector<double>{0.25, 0.5}},  // the listener's leaf, not its twin
      {"/r", std::vector<double>{0.125, 1.0}},
      {"/inverted", std::vector<double>{0.875, 0.0}},
      {"/when", std::vector<double>{0.3, 0.9, 0.7, 0.1, 0.6, 0.6}},  // columns of two lanes
      {"/gone", std::nullopt},
      {"/unread", std::nullopt},  // registered without a receiver
      {"/never", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.channel);
    const std::optional<Vector> value = manager.fed_value(row.channel);
    ASSERT_EQ(value.has_value(), row.value.has_value());
    if (value) {
      EXPECT_TRUE(LanesNear(*value, *row.value, 1e-15));
    }
  }
  // A timed writer starts from what it is given.
  Result<SharedVectorHandle> shared = manager.add_timed_writer("/r", 1000.0, Vector{0.125, 1.0});
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(LanesEqual((*shared)->get(), {0.125, 1.0}));
  EXPECT_EQ(manager.timed_writers.size(), 1u);
  EXPECT_TRUE(manager.clear_timed_writers().ok());
  EXPECT_TRUE(manager.timed_writers.empty());
  EXPECT_TRUE(manager.clear_timed_writers().ok());
}

// give_gradient_lanes widens three leaves to four lanes. A categorical feed carries only lane 0 of
// each leaf, {0.4, 0.6}. The reader that then replaces the channel feeds leaf 2 with all its
// lanes, gradient lane 3 = 1 + 2 set to 1.
TEST(ChannelManagerTest, AFeedIsReplacedWithItsChannelAndUnderProbGradientColumnsCarryNoGradients) {
  ChannelManager<ProbGradient> manager;
  for (const char* name : {"day", "night", "r"}) manager.add_named_leaf(name, Vector{0.0});
  ASSERT_TRUE(manager.spawn_categorical_reader("/when", {0, 1}).ok());
  {
    auto circuit = manager.reactive_circuit->lock();
    circuit->give_gradient_lanes();  // four lanes: the probability, then one gradient per leaf
    ASSERT_TRUE(circuit->apply_leaf_value(0, Vector{0.4}, 1.0).ok());
    ASSERT_TRUE(circuit->apply_leaf_value(1, Vector{0.6}, 1.0).ok());
    ASSERT_TRUE(circuit->apply_leaf_value(2, Vector{0.2}, 1.0).ok());
  }
  const std::optional<Vector> row = manager.fed_value("/when");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(LanesNear(*row, {0.4, 0.6}, 1e-15));
  ASSERT_TRUE(manager.spawn_reader("/when", 2, false).ok());
  const std::optional<Vector> leaf = manager.fed_value("/when");
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(LanesNear(*leaf, {0.2, 0.0, 0.0, 1.0}, 1e-15));  // the reader's leaf with its gradient lanes
  EXPECT_EQ(manager.feeds.at("/when").kind, ChannelFeed::Kind::kReader);
}

// While broken, the clock returns {-1, 0} and counts each such reading; otherwise it reads the
// real clock.
std::atomic<bool> clock_broken{false};
std::atomic<int> broken_readings{0};
WallTime breakable_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (!clock_broken) return WallTime{now.tv_sec, now.tv_nsec};
  ++broken_readings;
  return WallTime{-1, 0};
}

// The first timed writer's thread fails on the broken clock. The healthy writer is started after
// the clock is restored. Stopping must join both and report kJoinFailedMessage once.
TEST(ChannelManagerTest, StoppingJoinsEveryWriterBeforeReportingTheFirstFailure) {
  ChannelManager<Fuzzy> manager;
  manager.add_named_leaf("a", Vector{0.0});
  ASSERT_TRUE(manager.spawn_reader("/a", 0, false).ok());
  broken_readings = 0;
  clock_broken = true;
  WallClock previous = set_wall_clock(&breakable_clock);
  ASSERT_TRUE(manager.add_timed_writer("/a", 1.0, Vector{0.0}).ok());  // its thread fails on its first timestamp
  ASSERT_TRUE(eventually([] { return broken_readings > 0; }));
  clock_broken = false;
  SharedVectorHandle healthy = manager.add_timed_writer("/a", 1000.0, Vector{0.0}).value();
  healthy->set(Vector{0.6});
  Status stopped = manager.clear_timed_writers();
  set_wall_clock(previous);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, kJoinFailedMessage);
  EXPECT_TRUE(manager.timed_writers.empty());
  // The healthy writer was stopped and joined too: neither it nor its thread holds the shared
  // vector any more, which keeps what was set last.
  EXPECT_EQ(healthy.use_count(), 1);
  EXPECT_TRUE(LanesEqual(healthy->get(), {0.6}));
}

// The teardown belongs to the destructor alone: no call can come after it.
template <class Manager>
concept TearDownable = requires(Manager& manager) {
  manager.teardown();
};

TEST(ChannelManagerTest, DroppingTheManagerEndsTheReceivingThreadsOnceNothingCanReadTheCircuit) {
  EXPECT_FALSE(TearDownable<ChannelManager<LogProb>>);
  for (bool audience_held : {true, false}) {
    SCOPED_TRACE(audience_held ? "a circuit handle taken with the audience" : "the circuit alone");
    auto manager = std::make_unique<ChannelManager<Fuzzy>>();
    manager->add_named_leaf("a", Vector{0.0});
    manager->add_named_leaf("-a", Vector{1.0});
    ASSERT_TRUE(manager->spawn_listener(0, 1, "/a").ok());
    SharedCircuit<Fuzzy> circuit = manager->reactive_circuit;
    // A held audience keeps the circuit readable after the manager is gone.
    std::shared_ptr<CircuitAudience> audience = audience_held ? manager->audience : nullptr;
    MessageSender writer = manager->get_or_create_sender("/a");
    SharedVectorHandle timed = manager->add_timed_writer("/a", 1000.0, Vector{0.0}).value();
    manager.reset();
    // The handle's only owner left is this test, so the timed writer's thread no longer holds it.
    EXPECT_EQ(timed.use_count(), 1);  // the timed writer was stopped and its thread joined

    if (audience_held) {
      // Someone can still read the circuit, and a writer holds a sender: the listener keeps
      // running and applies what it sends.
      EXPECT_TRUE(deliver_value(writer, Vector{0.35}, 1.0));
      EXPECT_TRUE(eventually([&] { return circuit->lock()->leafs()[0].value[0] == 0.35; }));
      // The listener's thread still holds the circuit.
      EXPECT_GE(circuit.use_count(), 2);
      audience.reset();
    }
    // Nobody can read the circuit any more: the listener's channel is closed, so the writer's
    // values reach nothing, and the thread ends, releasing the circuit.
    EXPECT_FALSE(writer.connected());
    EXPECT_FALSE(deliver_value(writer, Vector{0.6}, 2.0));
    EXPECT_TRUE(eventually([&] { return circuit.use_count() == 1; }));
    // The value sent after the channel closed was never applied.
    EXPECT_NE(circuit->lock()->leafs()[0].value[0], 0.6);
  }
}

}  // namespace
}  // namespace quorl
