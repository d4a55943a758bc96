/*
 * Tests the channel and timing layer: wall-clock timestamps, how sent values are stamped, the
 * loops that drain a channel into circuit leaves, normal and distribution CDFs, fan-out to
 * threshold comparisons, frequency-to-period conversion and the timed writer thread. A replaceable
 * wall clock, installed by FakeClock, fixes the time and counts its readings, so tests can check
 * both stamps and how often the time was read. LoopFixture builds a circuit and a channel. Tests
 * queue messages and drop the sender, so each loop runs on the test thread until disconnection,
 * and then the tests inspect leaf values and filter timestamps.
 */
#include "channels/ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "circuit_builder.h"
#include "test_values.h"

namespace quorl {
namespace {

using namespace std::chrono_literals;
using testing::kNaN;
using testing::LanesEqual;
using testing::LanesNear;
using testing::panic_text;

// A wall clock that tests set, and that counts its readings.
std::atomic<std::int64_t> fake_seconds{0};
std::atomic<std::int64_t> fake_nanoseconds{0};
// FakeClock resets this count, so tests can assert how many times the code under test read the
// time; an explicit timestamp should cost zero readings.
std::atomic<int> clock_readings{0};
// A plain function, so its address can be handed to set_wall_clock.
WallTime fake_clock() {
  ++clock_readings;
  return WallTime{fake_seconds.load(), fake_nanoseconds.load()};
}

class FakeClock {
 public:
  // The fake values are set and the count zeroed before the clock is installed, so the very first
  // reading already sees them.
  FakeClock(std::int64_t seconds, std::int64_t nanoseconds) {
    fake_seconds = seconds;
    fake_nanoseconds = nanoseconds;
    clock_readings = 0;
    previous_ = set_wall_clock(&fake_clock);
  }
  // Restoring the previous clock on scope exit keeps the fake time out of later checks, such as
  // ClockTest's comparison against the real clock.
  ~FakeClock() { set_wall_clock(previous_); }

 private:
  WallClock previous_;
};

// Receiving with a deadline of now returns what is already queued without waiting, and stops at
// the first status other than kMessage (a timeout or a disconnection).
std::vector<ChannelMessage> drain(MessageReceiver& receiver) {
  std::vector<ChannelMessage> messages;
  std::optional<ChannelMessage> message;
  while (receiver.receive_until(std::chrono::steady_clock::now(), message) == ReceiveStatus::kMessage) {
    messages.push_back(std::move(*message));
  }
  return messages;
}

TEST(ClockTest, SecondsAndNanosecondsSinceTheEpoch) {
  {
    FakeClock clock(1'700'000'000, 250'000'000);
    // 1'700'000'000 s plus 250'000'000 ns is 1'700'000'000.25, which a double holds exactly, so
    // exact equality is used.
    EXPECT_EQ(unix_timestamp(), 1'700'000'000.25);
  }
  {
    FakeClock clock(0, 0);
    EXPECT_EQ(unix_timestamp(), 0.0);
  }
  {
    // -3 s plus 0.5 s is -2.5 s, which the panic text reports with nine decimals.
    FakeClock clock(-3, 500'000'000);  // 2.5 s before the epoch
    EXPECT_EQ(panic_text([] { unix_timestamp(); }),
              "Acquiring UNIX timestamp failed!: the system clock is 2.500000000 s before the UNIX epoch");
  }
  // The real clock is bracketed by two reads; the upper bound adds a second because only
  // after.tv_sec is compared, while now carries the fraction.
  timespec before{}, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  const double now = unix_timestamp();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now, static_cast<double>(before.tv_sec));
  EXPECT_LE(now, static_cast<double>(after.tv_sec + 1));
}

// A given timestamp, even NaN or a negative one, is stored as is and reads no clock; only nullopt
// reads it, once, giving the fake 10.0.
TEST(SendValueTest, StampsWithTheGivenTimeOrOneClockReading) {
  FakeClock clock(10, 0);
  auto [sender, receiver] = make_channel<ChannelMessage>();
  send_value(sender, Vector{0.5}, kNaN);
  send_value(sender, Vector{}, -4.0);
  EXPECT_EQ(clock_readings, 0);
  send_value(sender, Vector{0.1, 0.2}, std::nullopt);
  EXPECT_EQ(clock_readings, 1);
  std::vector<ChannelMessage> messages = drain(receiver);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(std::isnan(messages[0].timestamp));
  EXPECT_TRUE(messages[1].value.empty());
  EXPECT_EQ(messages[1].timestamp, -4.0);
  EXPECT_EQ(messages[2].timestamp, 10.0);

  { auto gone = std::move(receiver); }
  // The receiver was dropped just above, so this send meets a disconnected channel; the test only
  // requires that it neither throws nor panics.
  send_value(sender, Vector{0.5}, 1.0);  // no receiver: dropped without a report
}

// A circuit with the given leaves and the channel a loop will read.
template <class S>
struct LoopFixture {
  SharedCircuit<S> circuit;
  MessageSender sender;
  MessageReceiver receiver;

  // Delegates to the private constructor so both ends come from one make_channel call, then adds
  // the leaves under the circuit's lock in order, so each leaf's index is its position in leaves.
  LoopFixture(std::size_t value_size, const std::vector<Vector>& leaves) : LoopFixture(make_channel<ChannelMessage>()) {
    circuit = std::make_shared<Mutex<ReactiveCircuit<S>>>(value_size);
    auto held = circuit->lock();
    testing::CircuitBuilder build(*held);
    for (const Vector& value : leaves) build.add_leaf(value);
  }
  // Queues the messages and then disconnects, so that a loop run here returns.
  void send_all(std::vector<ChannelMessage> messages) {
    // After the move, the member sender is empty and must not be used to send again.
    for (auto& message : messages) sender.send(std::move(message));
    { MessageSender last = std::move(sender); }
  }
  Vector value(std::uint32_t leaf) { return circuit->lock()->leafs[leaf].value; }
  // The filter's last timestamp is the timestamp of the last message a loop applied to that leaf.
  std::optional<double> last_change(std::uint32_t leaf) { return circuit->lock()->leafs[leaf].filter.last_timestamp(); }

 private:
  explicit LoopFixture(std::pair<MessageSender, MessageReceiver> channel)
      : sender(std::move(channel.first)), receiver(std::move(channel.second)) {}
};

// The twin receives the complement per lane: {0.2, 0.7} gives {0.8, 0.3}, compared with a
// tolerance because 1 - 0.7 is not exact in binary. Both filters record the message's 5.0.
TEST(ReceivingLoopTest, AListenerFeedsTheLeafAndItsTwin) {
  LoopFixture<Fuzzy> fuzzy(2, {Vector{0.0, 0.0}, Vector{1.0, 1.0}});
  fuzzy.send_all({{Vector{0.2, 0.7}, 5.0}});
  listen_leaf_pair_loop<Fuzzy>({std::move(fuzzy.receiver), fuzzy.circuit, 0, 1});
  EXPECT_TRUE(LanesEqual(fuzzy.value(0), {0.2, 0.7}));
  EXPECT_TRUE(LanesNear(fuzzy.value(1), {0.8, 0.3}, 1e-15));
  EXPECT_EQ(fuzzy.last_change(0), 5.0);
  EXPECT_EQ(fuzzy.last_change(1), 5.0);

  // The complement is formed on probabilities, then converted: ln(1 - p), not 1 - ln p.
  LoopFixture<LogProb> log(1, {Vector{0.0}, Vector{1.0}});
  // 0.25 reaches the twin as ln(1 - 0.25) = ln 0.75.
  log.send_all({{Vector{0.25}, 1.0}});
  listen_leaf_pair_loop<LogProb>({std::move(log.receiver), log.circuit, 0, 1});
  EXPECT_TRUE(LanesNear(log.value(1), {std::log(0.75)}, 1e-15));
}

TEST(ReceivingLoopTest, AReaderFeedsOneLeafOptionallyInverted) {
  for (bool invert : {false, true}) {
    LoopFixture<Fuzzy> f(1, {Vector{0.0}});
    f.send_all({{Vector{0.25}, 1.0}});
    read_leaf_loop<Fuzzy>({std::move(f.receiver), f.circuit, 0, invert});
    // Inverting gives 1 - 0.25 = 0.75, which is exact, so lanes are compared exactly.
    EXPECT_TRUE(LanesEqual(f.value(0), {invert ? 0.75 : 0.25}));
  }
}

// Lanes are cut into consecutive columns of the given width, one per leaf in order. Five lanes of
// width 2 fill leaves 0 and 1; the fifth lane is a partial column, so leaf 2 keeps its zeros. No
// lanes, or a zero width, change nothing, and no row leaves the lock poisoned.
TEST(ReceivingLoopTest, ACategoricalReaderCutsOneColumnPerCategory) {
  struct Row {
    const char* name;
    std::size_t width;
    std::vector<double> message;
    std::vector<std::vector<double>> leaves;
  };
  const std::vector<std::vector<double>> untouched{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
  const Row rows[] = {
      {"five lanes: two columns", 2, {0.1, 0.2, 0.3, 0.4, 0.5}, {{0.1, 0.2}, {0.3, 0.4}, {0.0, 0.0}}},
      {"eight lanes: the extra two ignored", 2, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8},
       {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}},
      {"no lanes", 2, {}, untouched},
      {"columns without lanes", 0, {0.1, 0.2}, untouched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopFixture<Fuzzy> f(2, {Vector{0.0, 0.0}, Vector{0.0, 0.0}, Vector{0.0, 0.0}});
    f.send_all({{Vector(row.message), 1.0}});
    read_categorical_loop<Fuzzy>({std::move(f.receiver), {0, 1, 2}, f.circuit, row.width});
    for (std::uint32_t leaf = 0; leaf < 3; ++leaf) EXPECT_TRUE(LanesEqual(f.value(leaf), row.leaves[leaf]));
    EXPECT_FALSE(f.circuit->is_poisoned());
  }
}

TEST(ReceivingLoopTest, RefusedMessagesAreDroppedAndTheThreadGoesOn) {
  // An empty ProbGradient value is refused; the next message still applies.
  LoopFixture<ProbGradient> gradient(2, {Vector{0.0}, Vector{1.0}});
  // The second message's 0.4 gives leaf 0 the lanes {0.4, 1.0} and its twin {0.6, 0.0}; leaf 0's
  // filter holds 2.0, the applied message's stamp.
  gradient.send_all({{Vector{}, 1.0}, {Vector{0.4}, 2.0}});
  listen_leaf_pair_loop<ProbGradient>({std::move(gradient.receiver), gradient.circuit, 0, 1});
  EXPECT_TRUE(LanesEqual(gradient.value(0), {0.4, 1.0}));
  EXPECT_TRUE(LanesEqual(gradient.value(1), {0.6, 0.0}));
  EXPECT_EQ(gradient.last_change(0), 2.0);

  // A reader whose leaf does not exist applies nothing and leaves the lock usable.
  LoopFixture<LogProb> reader(1, {Vector{0.5}});
  reader.send_all({{Vector{0.9}, 1.0}, {Vector{0.8}, 2.0}});
  // Leaf 7 does not exist in a one-leaf circuit, so both messages are dropped. Leaf 0 still reads
  // ln 0.5, so the 0.5 given at construction is held as a log-probability.
  read_leaf_loop<LogProb>({std::move(reader.receiver), reader.circuit, 7, false});
  EXPECT_FALSE(reader.circuit->is_poisoned());
  EXPECT_TRUE(LanesNear(reader.value(0), {std::log(0.5)}, 1e-15));
}

TEST(ReceivingLoopTest, APoisonedCircuitEndsTheThread) {
  LoopFixture<Fuzzy> f(1, {Vector{0.0}});
  // Panicking while the guard is held poisons the mutex; the loop then panics with
  // kPoisonedLockMessage when it locks for the queued message.
  EXPECT_THROW(
      {
        auto held = f.circuit->lock();
        panic("broken");
      },
      Panic);
  f.send_all({{Vector{0.5}, 1.0}});
  EXPECT_EQ(panic_text([&] { read_leaf_loop<Fuzzy>({std::move(f.receiver), f.circuit, 0, false}); }),
            kPoisonedLockMessage);
}

TEST(DensityTest, NormalCdfByTheErrorFunctionApproximation) {
  struct Row {
    double x, mean, std, expected, tolerance;
  };
  // Expected values carry ten digits, hence the 5e-11 tolerance. With a zero deviation the result
  // is 1 above the mean and 0 below, and NaN exactly at it.
  const Row rows[] = {
      {1.0, 0.0, 1.0, 0.8413447362, 5e-11},
      {-1.0, 0.0, 1.0, 0.1586552638, 5e-11},
      {1.96, 0.0, 1.0, 0.9750021739, 5e-11},
      {0.0, 0.0, 1.0, 0.5000000005, 5e-11},  // the approximation is not exactly 0.5 at the mean
      {40.0, 0.0, 1.0, 1.0, 0.0},
      {1.0, 0.0, 0.0, 1.0, 0.0},  // a zero deviation: a step at the mean
      {-1.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.x);
    EXPECT_NEAR(normal_cdf(row.x, row.mean, row.std), row.expected, row.tolerance);
  }
  EXPECT_TRUE(std::isnan(normal_cdf(0.0, 0.0, 0.0)));
  EXPECT_TRUE(std::isnan(normal_cdf(kNaN, 0.0, 1.0)));
}

TEST(DensityTest, DistributionCdfs) {
  using D = Distribution;
  struct Row {
    const char* name;
    Vector actual;
    std::vector<double> expected;
  };
  // Lane counts follow the shorter parameter list for the normal: means {0, 1, 5} with two
  // deviations give two lanes. The lognormal at 0 gives as many zeros as it has means. Rate 0
  // gives 0, rate -1 gives 1 - e, and rate ln 2 gives 1 - e^(-ln 2) = 0.5. For uniform bounds
  // [0.5, 1] and [0, 0.5] at 1.0 give 1, while [2, 3] and the empty [1, 1] give 0.
  const Row rows[] = {
      {"normal, shorter list wins", D{D::Normal{Vector{0.0, 1.0, 5.0}, Vector{1.0, 1.0}}}.cdf(1.0),
       {0.8413447362, 0.5000000005}},
      {"lognormal at 0: zeros as long as the means", D{D::LogNormal{Vector{0.0, 0.0}, Vector{1.0}}}.cdf(0.0),
       {0.0, 0.0}},
      {"lognormal at e", D{D::LogNormal{Vector{0.0}, Vector{1.0}}}.cdf(std::exp(1.0)), {0.8413447362}},
      {"exponential at -1", D{D::Exponential{Vector{1.0, 2.0}}}.cdf(-1.0), {0.0, 0.0}},
      {"exponential rates", D{D::Exponential{Vector{0.0, -1.0, std::log(2.0)}}}.cdf(1.0),
       {0.0, 1.0 - std::exp(1.0), 0.5}},
      {"uniform on [0, 2]", D{D::Uniform{Vector{0.0, 0.0, 0.0, 0.0}, Vector{2.0, 2.0, 2.0, 2.0}}}.cdf(0.5),
       {0.25, 0.25, 0.25, 0.25}},
      {"uniform bounds", D{D::Uniform{Vector{0.5, 0.0, 2.0, 1.0}, Vector{1.0, 0.5, 3.0, 1.0}}}.cdf(1.0),
       {1.0, 1.0, 0.0, 0.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(LanesNear(row.actual, row.expected, 5e-11));
  }
  EXPECT_TRUE(std::isnan(D{D::Uniform{Vector{0.0}, Vector{1.0}}}.cdf(kNaN)[0]));
  EXPECT_TRUE(std::isnan(D{D::Exponential{Vector{1.0}}}.cdf(kNaN)[0]));
}

TEST(FanOutTest, DensityAndNumberWritesReachEveryComparison) {
  FakeClock clock(20, 0);
  auto [below, below_receiver] = make_channel<ChannelMessage>();
  auto [above, above_receiver] = make_channel<ChannelMessage>();
  auto [lost, lost_receiver] = make_channel<ChannelMessage>();
  { auto gone = std::move(lost_receiver); }
  // Each target holds a threshold, whether it takes the upper tail, and a sender. The middle
  // target's receiver is already gone, yet the targets after it still receive.
  const std::vector<FanOutTarget> targets{{1.0, false, below}, {1.0, true, lost}, {1.0, true, above}};

  // One clock reading per call, not per target: the lower target gets cdf(1.0) = {0.8413447362,
  // 0.5000000005} and the upper one gets 1 minus that.
  send_density(targets, Distribution{Distribution::Normal{Vector{0.0, 1.0}, Vector{1.0, 1.0}}}, std::nullopt);
  EXPECT_EQ(clock_readings, 1);
  // Number comparisons are strict, so the lane holding exactly 1.0 is 0 for both targets. The
  // given 3.0 reads no clock.
  send_number(targets, Vector{0.5, 1.0, 1.5}, 3.0);
  EXPECT_EQ(clock_readings, 1);
  send_density({}, Distribution{Distribution::Exponential{Vector{1.0}}}, std::nullopt);
  EXPECT_EQ(clock_readings, 2);  // read even with no targets

  std::vector<ChannelMessage> low = drain(below_receiver), high = drain(above_receiver);
  ASSERT_EQ(low.size(), 2u);
  ASSERT_EQ(high.size(), 2u);
  EXPECT_TRUE(LanesNear(low[0].value, {0.8413447362, 0.5000000005}, 5e-11));
  EXPECT_TRUE(LanesNear(high[0].value, {1.0 - 0.8413447362, 1.0 - 0.5000000005}, 5e-11));
  EXPECT_EQ(low[0].timestamp, 20.0);
  EXPECT_EQ(high[0].timestamp, 20.0);
  EXPECT_TRUE(LanesEqual(low[1].value, {1.0, 0.0, 0.0}));  // strictly below 1.0
  EXPECT_TRUE(LanesEqual(high[1].value, {0.0, 0.0, 1.0}));  // strictly above 1.0
  EXPECT_EQ(high[1].timestamp, 3.0);
}

TEST(PeriodTest, ReciprocalsToTheNearestNanosecond) {
  struct Row {
    double frequency;
    Period period;
  };
  // The period is 1 / frequency rounded to the nearest nanosecond. Infinity and 3e9 Hz round to
  // {0, 0}, and 1024 Hz gives 976562.5 ns, which rounds to the even 976562.
  const Row rows[] = {
      {1.0, {1, 0}},
      {4.0, {0, 250'000'000}},
      {3.0, {0, 333'333'333}},
      {7.0, {0, 142'857'143}},
      {0.5, {2, 0}},
      {std::numeric_limits<double>::infinity(), {0, 0}},
      {3e9, {0, 0}},  // a third of a nanosecond
      {0.25, {4, 0}},
      {1e-9, {999'999'999, 999'999'881}},  // 1 / 1e-9 is just below 1e9 in binary
      {1024.0, {0, 976'562}},  // 976562.5 ns exactly: the tie goes to the even count
      {2048.0, {0, 488'281}},  // 488281.25 ns
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frequency);
    Result<Period> period = period_of(row.frequency);
    ASSERT_TRUE(period.ok()) << period.error().message;
    EXPECT_EQ(period->seconds, row.period.seconds);
    EXPECT_EQ(period->nanoseconds, row.period.nanoseconds);
  }
  struct Refused {
    double frequency;
    const char* message;
  };
  // Any negative, including -0.0 and -inf, is refused as negative. 0, NaN and 1e-20 (a 1e20 s
  // period) are refused as too big or NaN, and the frequency is printed with six decimals, so
  // 1e-20 shows as 0.000000.
  const Refused refused[] = {
      {-1.0, "cannot derive a period from the frequency -1.000000: value is negative"},
      {-0.0, "cannot derive a period from the frequency -0.000000: value is negative"},
      {-std::numeric_limits<double>::infinity(), "cannot derive a period from the frequency -inf: value is negative"},
      {0.0, "cannot derive a period from the frequency 0.000000: value is either too big or NaN"},
      {kNaN, "cannot derive a period from the frequency nan: value is either too big or NaN"},
      {1e-20, "cannot derive a period from the frequency 0.000000: value is either too big or NaN"},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(row.frequency);
    Result<Period> period = period_of(row.frequency);
    ASSERT_FALSE(period.ok());
    EXPECT_EQ(period.error().kind, ErrorKind::kValue);
    EXPECT_EQ(period.error().message, row.message);
  }
}

TEST(TimedWriterTest, ResendsTheSharedVectorUntilStopped) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  auto shared = std::make_shared<SharedVectorState>(Vector{0.1});
  // The writer sends the shared vector about every millisecond on its own thread, stamped by the
  // real clock, hence a stamp above 1e9 seconds.
  TimedWriter writer(sender, shared, 1000.0);
  writer.start();
  writer.start();  // a started writer is not started again

  std::optional<ChannelMessage> message;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  ASSERT_EQ(receiver.receive_until(deadline, message), ReceiveStatus::kMessage);
  EXPECT_TRUE(LanesEqual(message->value, {0.1}));
  EXPECT_GT(message->timestamp, 1e9);

  shared->set(Vector{0.2, 0.3});
  bool replaced = false;
  // Messages sent before the set() still hold one lane; reading continues until a two-lane one
  // arrives or the 10 s deadline passes.
  while (!replaced && receiver.receive_until(deadline, message) == ReceiveStatus::kMessage) {
    replaced = message->value.size() == 2;
  }
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(writer.stop().ok());
  EXPECT_TRUE(writer.stop().ok());  // stopping again does nothing
  // Messages queued before the stop are discarded, so the receive below can report the
  // disconnection instead of a leftover message.
  drain(receiver);
  { MessageSender last = std::move(sender); }
  { TimedWriter stopped = std::move(writer); }
  // Every sender is gone once the writer is: the channel disconnects.
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, message), ReceiveStatus::kDisconnected);
  // The shared vector outlives its writer, which held it no longer.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_TRUE(LanesEqual(shared->get(), {0.2, 0.3}));
}

TEST(TimedWriterTest, AnEndlessRateStillStopsWithinOnePass) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  // An infinite rate yields a zero period, so the thread sends without pausing; stop must still
  // return ok.
  TimedWriter writer(sender, std::make_shared<SharedVectorState>(Vector{}), std::numeric_limits<double>::infinity());
  writer.start();
  std::optional<ChannelMessage> message;
  ASSERT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, message), ReceiveStatus::kMessage);
  EXPECT_TRUE(writer.stop().ok());
}

TEST(TimedWriterTest, AClockBeforeTheEpochEndsTheThreadAndFailsTheJoin) {
  // Before the epoch, the writer thread's timestamp panics before its first send; stop reports
  // kJoinFailedMessage and nothing is queued.
  FakeClock clock(-1, 0);
  auto [sender, receiver] = make_channel<ChannelMessage>();
  TimedWriter writer(sender, std::make_shared<SharedVectorState>(Vector{0.5}), 1.0);
  writer.start();
  Status stopped = writer.stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, kJoinFailedMessage);
  EXPECT_TRUE(drain(receiver).empty());
}

}  // namespace
}  // namespace quorl
