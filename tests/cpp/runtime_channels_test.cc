// Readers and timed writers on runtime records built by hand: what each refuses and names, and the
// value a timed writer starts from, which leaves every leaf as it is.
#include "language/runtime_channels.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>

#include "channels/message.h"
#include "common/outer_lock.h"
#include "language/source_leaves.h"
#include "test_runtime.h"
#include "test_threads.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::eventually;
using testing::LanesNear;
using testing::panic_text;

// Leaves in order: a, -a, temp_gt_5, -temp_gt_5, level_lt_2, -level_lt_2, day, night.
constexpr const char* kModel =
    "a <- source(\"/s/a\", Probability).\n"
    "temp <- source(\"/temp\", Number).\n"
    "level <- source(\"/level\", Density).\n"
    "{day, night} <- source(\"/when\", Categorical).\n"
    "t if a and temp > 5.0 and level < 2.0 and day.\n"
    "t -> target(\"/t\").\n";

// A runtime of kModel with its leaves and receiving threads, as the compile leaves them.
template <class S>
SharedQuorl<S> sourced_runtime(std::size_t value_size = 1) {
  // The parsed runtime supplies only the rules and the two source lists. The fresh runtime gets
  // its leaves and receiving threads from the setup calls below.
  auto parsed = testing::parsed_runtime<S>(kModel, value_size);
  auto runtime = std::make_shared<Mutex<Quorl<S>>>();
  auto quorl = runtime->lock();
  quorl->rules = parsed->rules;
  quorl->sources = parsed->sources;
  quorl->categorical_sources = parsed->categorical_sources;
  quorl->value_size = value_size;
  // The circuit gets the lane count before either setup loop runs, so the lane count is already in
  // place when the leaves are added.
  quorl->channel_manager.reactive_circuit->lock()->set_value_size(value_size);
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros return void, which a function
  // returning a runtime cannot do; a failed setup still marks the test failed.
  for (const Source& source : quorl->sources) EXPECT_TRUE(setup_source_leaves(*quorl, source).ok());
  // Categorical readers are set up after the typed sources, which matches the leaf order in the
  // comment on kModel: day and night come last, as leaves 6 and 7.
  for (const CategoricalSource& source : quorl->categorical_sources) {
    EXPECT_TRUE(setup_categorical_readers(*quorl, source).ok());
  }
  return runtime;
}

// The leaf's lane values come by index, and .at throws rather than reads past the end for a leaf
// the runtime does not have.
template <class S>
std::vector<double> leaf_value(Quorl<S>& runtime, std::uint32_t leaf) {
  return runtime.channel_manager.leaf_values().at(leaf);
}

// The channel's sender is created on first use, so sending to a channel that has none yet still
// goes through.
template <class S>
void send(Quorl<S>& runtime, const std::string& channel, Vector value) {
  send_value(runtime.channel_manager.get_or_create_sender(channel), std::move(value), 1.0);
}

// Leaf 0 takes an inverted reader on '/mine' before the rows run (the true argument), so the last
// row finds that channel already taken by read().
TEST(StartReaderTest, ALeafPastTheLeavesAndAChannelWithAReceiverAreRefusedAndChangeNothing) {
  SharedQuorl<Fuzzy> shared = sourced_runtime<Fuzzy>();
  auto runtime = shared->lock();
  ASSERT_TRUE(start_reader(*runtime, 0, "/mine", true).ok());
  struct Row {
    std::uint32_t leaf;
    const char* channel;
    ErrorKind kind;
    std::string message;
  };
  // Every refusal for a taken channel ends with this same suffix, after a clause that names what
  // already reads the channel.
  const std::string tail = "; read() takes a channel that nothing reads yet";
  // kModel has 8 leaves, so leaf 8 is one past the last, and 4294967295 is the largest uint32. The
  // four channel rows cover each kind of receiver: a source topic, a comparison channel, a
  // categorical topic and an earlier read().
  const Row rows[] = {
      {8, "/other", ErrorKind::kIndexOutOfRange, "index out of bounds: the len is 8 but the index is 8"},
      {4294967295u, "/other", ErrorKind::kIndexOutOfRange,
       "index out of bounds: the len is 8 but the index is 4294967295"},
      {1, "/s/a", ErrorKind::kRuntime, "Channel '/s/a' is already read by the source 'a'" + tail},
      {1, "temp_gt_5", ErrorKind::kRuntime, "Channel 'temp_gt_5' is already read by the comparison 'temp_gt_5'" + tail},
      {1, "/when", ErrorKind::kRuntime, "Channel '/when' is already read by a categorical source" + tail},
      {1, "/mine", ErrorKind::kRuntime, "Channel '/mine' is already read by an earlier read() into leaf 0" + tail},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.channel);
    // Every row asks for a plain, non-inverted reader, so only the leaf or the channel can cause
    // the refusal.
    const Status refused = start_reader(*runtime, row.leaf, row.channel, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, row.kind);
    EXPECT_EQ(refused.error().message, row.message);
  }
  // No refusal registers anything: the '/mine' reader from the start is still the only reader, and
  // '/other' was never created as a channel.
  EXPECT_EQ(runtime->channel_manager.readers.size(), 1u);
  EXPECT_FALSE(runtime->channel_manager.channels.contains("/other"));
  // The first receivers keep their channels: the source's listener, and the inverted reader.
  send(*runtime, "/s/a", Vector{0.5});
  EXPECT_TRUE(eventually([&] { return leaf_value(*runtime, 1) == std::vector<double>{0.5}; }));
  EXPECT_EQ(leaf_value(*runtime, 0), std::vector<double>{0.5});
  // The inverted reader writes 1 - 0.125 = 0.875 into leaf 0, replacing the 0.5 the source set.
  send(*runtime, "/mine", Vector{0.125});
  EXPECT_TRUE(eventually([&] { return leaf_value(*runtime, 0) == std::vector<double>{0.875}; }));
  // The topic of a Number source has no receiver: a reader may take it.
  EXPECT_TRUE(start_reader(*runtime, 3, "/temp", false).ok());
}

// A timed writer needs a channel that something reads. The rows cover an unknown channel, the
// target channel '/t', and the Number and Density topics, whose refusals name the writer that
// feeds each one instead.
TEST(TimedWriterStartTest, AChannelThatNothingReadsIsRefusedNamingIt) {
  SharedQuorl<LogProb> shared = sourced_runtime<LogProb>();
  auto runtime = shared->lock();
  const std::string unread =
      "': a timed writer takes the topic of a Probability, Boolean or Categorical source, a comparison's channel, or "
      "a channel given to read()";
  struct Row {
    const char* channel;
    std::string message;
  };
  const Row rows[] = {
      {"/s/dor", "Nothing reads the channel '/s/dor" + unread},
      {"/t", "Nothing reads the channel '/t" + unread},
      {"/temp",
       "Channel '/temp' is the topic of the Number source 'temp', which only its comparisons read, so a timed writer "
       "cannot feed it: its NumberWriter, make_writer('/temp'), does"},
      {"/level",
       "Channel '/level' is the topic of the Density source 'level', which only its comparisons read, so a timed "
       "writer cannot feed it: its DensityWriter, make_writer('/level'), does"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.channel);
    Result<TimedStart> refused = timed_writer_start(*runtime, row.channel);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
    EXPECT_EQ(refused.error().message, row.message);
  }
  // A reader on the Number source's topic makes it a channel that something reads.
  ASSERT_TRUE(start_reader(*runtime, 0, "/temp", true).ok());
  Result<TimedStart> read = timed_writer_start(*runtime, "/temp");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(LanesNear(read->initial, {1.0}, 0.0));  // leaf a holds 0: the reader inverts
}

// The runtime has two lanes. '/when' takes both categories in turn, two lanes each, so night (leaf
// 7) receives the second pair {0.3, 0.8} and day receives {0.7, 0.2}.
TEST(TimedWriterStartTest, ATimedWriterStartsFromWhatItsChannelFeedsWithThatChannelsShape) {
  SharedQuorl<LogProb> shared = sourced_runtime<LogProb>(2);
  auto runtime = shared->lock();
  send(*runtime, "/s/a", Vector{0.3, 0.4});
  send(*runtime, "temp_gt_5", Vector{1.0});
  send(*runtime, "/when", Vector{0.7, 0.2, 0.3, 0.8});
  // These waits make sure every send has reached its leaf before any start value is read.
  ASSERT_TRUE(eventually([&] { return leaf_value(*runtime, 7) == std::vector<double>{0.3, 0.8}; }));
  ASSERT_TRUE(eventually([&] { return leaf_value(*runtime, 2) == std::vector<double>{1.0}; }));
  ASSERT_TRUE(eventually([&] { return std::abs(leaf_value(*runtime, 0)[1] - 0.4) < 1e-15; }));
  // An inverted reader into leaf a starts from 1 - {0.3, 0.4} = {0.7, 0.6}, which is the
  // '/inverted' row below.
  ASSERT_TRUE(start_reader(*runtime, 0, "/inverted", true).ok());
  struct Row {
    const char* channel;
    std::vector<double> initial;
    std::size_t lanes;
    std::size_t categories;
  };
  // The start value keeps the channel's own shape: temp_gt_5 was sent one lane and starts with
  // one, yet lanes still reports the runtime's 2. '/when' starts with all four values and reports
  // 2 categories.
  const Row rows[] = {
      {"/s/a", {0.3, 0.4}, 2, 0},  // the source's atom, not its twin
      {"temp_gt_5", {1.0}, 2, 0},  // a comparison leaf: one lane for every lane
      {"/when", {0.7, 0.2, 0.3, 0.8}, 2, 2},
      {"/inverted", {0.7, 0.6}, 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.channel);
    Result<TimedStart> start = timed_writer_start(*runtime, row.channel);
    ASSERT_TRUE(start.ok()) << start.error().message;
    EXPECT_TRUE(LanesNear(start->initial, row.initial, 1e-15));
    EXPECT_EQ(start->lanes, row.lanes);
    EXPECT_EQ(start->categories, row.categories);
  }
}

// Counts the releases and re-takes of the caller's outer lock.
class CountingOuterLock final : public OuterLock {
 public:
  void release() override { ++releases; }
  void reacquire() override { ++reacquires; }
  int releases = 0, reacquires = 0;
};

TEST(AddTimedWriterTest, DispatchesOnTheSemiringOfTheRuntime) {
  SharedQuorl<LogProb> runtime = sourced_runtime<LogProb>();
  // Each runtime->lock() here is a temporary that unlocks at the end of its statement, so
  // add_timed_writer can take the mutex itself.
  send(*runtime->lock(), "/s/a", Vector{0.25});
  ASSERT_TRUE(eventually([&] { return std::abs(leaf_value(*runtime->lock(), 0)[0] - 0.25) < 1e-15; }));
  CountingOuterLock outer;
  // The writer's shared value starts from leaf a's 0.25.
  Result<TimedChannel> timed = add_timed_writer(AnyQuorl(runtime), "/s/a", 1000.0, outer);
  ASSERT_TRUE(timed.ok());
  EXPECT_TRUE(LanesNear(timed->shared->get(), {0.25}, 1e-15));
  EXPECT_EQ(outer.releases, 1);
  EXPECT_EQ(outer.reacquires, 1);
  EXPECT_EQ(runtime->lock()->channel_manager.timed_writers.size(), 1u);
  // The timed writers are cleared before the runtime is destroyed, and clearing them must also
  // succeed.
  EXPECT_TRUE(runtime->lock()->channel_manager.clear_timed_writers().ok());
}

// The runtime is bare, with no sources. Each frequency from which no period can be derived panics
// with the text shown. The mutex stays unpoisoned and both maps stay empty, which shows the panic
// comes before any lock work or registration.
TEST(AddTimedWriterTest, AFrequencyWithoutAPeriodStopsBeforeAnything) {
  auto runtime = std::make_shared<Mutex<Quorl<Fuzzy>>>();
  NoOuterLock outer;
  struct Row {
    double frequency;
    const char* message;
  };
  const Row rows[] = {
      {0.0, "cannot derive a period from the frequency 0: value is either too big or NaN"},
      {-2.0, "cannot derive a period from the frequency -2: value is negative"},
      {1e-20, "cannot derive a period from the frequency 1e-20: value is either too big or NaN"},
      {-std::numeric_limits<double>::infinity(), "cannot derive a period from the frequency -inf: value is negative"},
      {testing::kNaN, "cannot derive a period from the frequency nan: value is either too big or NaN"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(panic_text([&] { static_cast<void>(add_timed_writer(AnyQuorl(runtime), "/a", row.frequency, outer)); }),
              row.message);
  }
  EXPECT_FALSE(runtime->is_poisoned());
  EXPECT_TRUE(runtime->lock()->channel_manager.channels.empty());
  EXPECT_TRUE(runtime->lock()->channel_manager.timed_writers.empty());
}

TEST(AddTimedWriterTest, ARefusalLeavesTheRuntimeUsableAndNothingRegistered) {
  SharedQuorl<Fuzzy> runtime = sourced_runtime<Fuzzy>();
  // Reading '/a' into leaf 0 makes it a channel a timed writer may take. The channel count is
  // recorded to show that the refusals add none.
  ASSERT_TRUE(start_reader(*runtime->lock(), 0, "/a", false).ok());
  const std::size_t channels = runtime->lock()->channel_manager.channels.size();
  CountingOuterLock outer;
  // start_refused makes the writer's thread fail to start. That refusal and the unread '/b' each
  // still release and retake the outer lock once, which brings both counts to 2.
  EXPECT_TRUE(testing::IsThreadRefusal(
      testing::start_refused([&] { return add_timed_writer(AnyQuorl(runtime), "/a", 1000.0, outer); })));
  Result<TimedChannel> unread = add_timed_writer(AnyQuorl(runtime), "/b", 1000.0, outer);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(outer.releases, 2);
  EXPECT_EQ(outer.reacquires, 2);
  ASSERT_FALSE(runtime->is_poisoned());
  EXPECT_EQ(runtime->lock()->channel_manager.channels.size(), channels);
  EXPECT_TRUE(runtime->lock()->channel_manager.timed_writers.empty());

  // After both refusals the same channel is accepted, and the writer starts from leaf a's
  // untouched 0.0.
  Result<TimedChannel> timed = add_timed_writer(AnyQuorl(runtime), "/a", 1000.0, outer);
  ASSERT_TRUE(timed.ok());
  EXPECT_TRUE(LanesNear(timed->shared->get(), {0.0}, 0.0));
  EXPECT_EQ(runtime->lock()->channel_manager.timed_writers.size(), 1u);
  EXPECT_TRUE(runtime->lock()->channel_manager.clear_timed_writers().ok());
}

}  // namespace
}  // namespace quorl
