/*
 * Moves observations from writers into a circuit and paces the timed writers. Writers stamp each
 * value with the given time or one clock reading and send it on a channel. A receiving thread per
 * leaf, leaf pair or categorical group turns each message into its semiring's form and applies it
 * under the circuit lock, until its channel disconnects. A TimedWriter's thread resends its shared
 * vector once per period derived from a frequency, until its stop channel gets a signal or loses
 * its sender; start spawns that thread and stop joins it.
 */
#include "channels/ipc.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "circuit/semiring.h"

namespace quorl {

void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  // The send result is dropped, so a value sent after the receiver is gone vanishes without an
  // error.
  sender.send(ChannelMessage{std::move(value), stamp});
}

// ---------------------------------------------------------------------------------------------
// Receiving threads

namespace {

Vector complement_of(const Vector& value) { return value.map([](double p) { return 1.0 - p; }); }

}  // namespace

// The loops convert each value into the semiring's form before they take the circuit lock, so
// that the lock is held only for the leaf updates themselves.
template <class S>
void listen_leaf_pair_loop(ListenerTask<S> task) {
  // receive yields nothing once every sender is gone and the queue is drained, or once the channel
  // was closed from outside; the loop then ends and the task, with its circuit handle, is
  // released.
  while (std::optional<ChannelMessage> message = task.receiver.receive()) {
    // The complement is built before the value is moved out of the message, so both read the same
    // probabilities.
    auto complement = Observation<S>::from_complement(message->value);
    auto value = Observation<S>::from_probabilities(std::move(message->value));
    // The guard lives to the end of the iteration, so both leaf updates happen under one lock.
    auto circuit = task.circuit->lock();
    // The twin follows its leaf: when the leaf refuses the value, the pair keeps its old values.
    if (circuit->apply_observation(task.leaf, value, message->timestamp).ok()) {
      // A refusal from the twin is dropped: the leaf keeps the new value even then.
      circuit->apply_observation(task.complement_leaf, complement, message->timestamp).ok();
    }
  }
}

template <class S>
void read_leaf_loop(ReaderTask<S> task) {
  while (std::optional<ChannelMessage> message = task.receiver.receive()) {
    // invert applies 1 - p instead of p, for a reader fed the opposite sense of its leaf.
    auto value = task.invert ? Observation<S>::from_complement(message->value)
                             : Observation<S>::from_probabilities(std::move(message->value));
    auto circuit = task.circuit->lock();
    circuit->apply_observation(task.leaf, value, message->timestamp).ok();
  }
}

template <class S>
void read_categorical_loop(CategoricalReaderTask<S> task) {
  const std::size_t width = task.value_size;
  while (std::optional<ChannelMessage> message = task.receiver.receive()) {
    auto circuit = task.circuit->lock();
    // The message is still taken and the lock still acquired; only the slicing is skipped.
    if (width == 0) continue;  // columns without lanes: nothing to apply
    const Vector& value = message->value;
    // Slice i covers lanes [i*width, (i+1)*width) and goes to leaves[i]. With width 3, two leaves
    // and 7 lanes, leaf 0 gets lanes 0 to 2 and leaf 1 gets 3 to 5, and lane 6 is ignored; with 5
    // lanes only leaf 0 is fed.
    for (std::size_t i = 0; i < task.leaves.size() && (i + 1) * width <= value.size(); ++i) {
      circuit->apply_leaf_value(task.leaves[i], value.copy_range(i * width, (i + 1) * width), message->timestamp)
          .ok();
    }
  }
}

#define QUORL_INSTANTIATE_LOOPS(S)                                 \
  template void listen_leaf_pair_loop<S>(ListenerTask<S>);         \
  template void read_leaf_loop<S>(ReaderTask<S>);                  \
  template void read_categorical_loop<S>(CategoricalReaderTask<S>);

// Emits one instance of each loop for every semiring the macro lists, so the header can declare
// them as templates.
QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_LOOPS)

// ---------------------------------------------------------------------------------------------
// Fan-out writers

double normal_cdf(double x, double mean, double std) {
  // Scaling by std times the square root of 2 makes the error function give the normal CDF: x 1,
  // mean 0, std 1 gives about 0.841.
  const double z = (x - mean) / (std * 1.4142135623730951);
  const double a = std::fabs(z);
  const double t = 1.0 / (a * 0.3275911 + 1.0);
  const double p = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t;
  double y = 1.0 - std::exp(-a * a) * p;
  // erf is odd, so the sign is restored after working on |z|; a NaN z also takes this branch.
  if (!(z >= 0.0)) y = -y;
  return (y + 1.0) * 0.5;
}

Vector normal_cdfs(const Vector& means, const Vector& stds, double x) {
  // Only slots present in both lists are computed; extra entries of the longer list are ignored.
  const std::size_t n = std::min(means.size(), stds.size());
  Vector out = Vector::uninitialized(n);
  double* lanes = out.mutable_data();
  for (std::size_t i = 0; i < n; ++i) lanes[i] = normal_cdf(x, means[i], stds[i]);
  return out;
}

Vector Distribution::cdf(double x) const {
  struct Visitor {
    double x;
    Vector operator()(const Normal& d) const { return normal_cdfs(d.means, d.stds, x); }
    Vector operator()(const LogNormal& d) const {
      // Below or at zero a log-normal variable has probability 0; above, it is the normal CDF of
      // log x.
      if (x <= 0.0) return Vector::filled(d.log_means.size(), 0.0);
      return normal_cdfs(d.log_means, d.log_stds, std::log(x));
    }
    Vector operator()(const Exponential& d) const {
      if (x <= 0.0) return Vector::filled(d.rates.size(), 0.0);
      // With rate 2 and x 0.5 this gives 1 - e^-1, about 0.632.
      return d.rates.map([this](double rate) { return 1.0 - std::exp(-rate * x); });
    }
    Vector operator()(const Uniform& d) const {
      const std::size_t n = std::min(d.lows.size(), d.highs.size());
      Vector out = Vector::uninitialized(n);
      double* lanes = out.mutable_data();
      for (std::size_t i = 0; i < n; ++i) {
        const double low = d.lows[i], high = d.highs[i];
        // With low 0, high 10 and x 2.5 this gives 0.25.
        lanes[i] = x <= low ? 0.0 : x >= high ? 1.0 : (x - low) / (high - low);
      }
      return out;
    }
  };
  return std::visit(Visitor{x}, kind);
}

void send_density(const std::vector<FanOutTarget>& targets, const Distribution& distribution,
                  std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  for (const FanOutTarget& target : targets) {
    Vector value = distribution.cdf(target.threshold);
    if (target.greater) value = complement_of(value);
    // As in send_value, a target without a receiver drops its message and the next target still
    // gets one.
    target.sender.send(ChannelMessage{std::move(value), stamp});
  }
}

void send_number(const std::vector<FanOutTarget>& targets, const Vector& values, std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  for (const FanOutTarget& target : targets) {
    const double threshold = target.threshold;
    Vector value = target.greater ? values.map([threshold](double v) { return v > threshold ? 1.0 : 0.0; })
                                  : values.map([threshold](double v) { return v < threshold ? 1.0 : 0.0; });
    target.sender.send(ChannelMessage{std::move(value), stamp});
  }
}

// ---------------------------------------------------------------------------------------------
// Timed writers

Result<Period> period_of(double frequency) {
  // A frequency of 0 gives +infinity, refused below as too big; +infinity gives +0.0, which yields
  // a zero period.
  const double p = 1.0 / frequency;
  auto refuse = [frequency](const char* why) {
    return Error{ErrorKind::kValue, "cannot derive a period from the frequency " + std::to_string(frequency) + ": " + why};
  };
  if (std::isnan(p)) return refuse("value is either too big or NaN");
  // A negative frequency, and negative infinity, whose reciprocal is -0.0, are both negative.
  if (std::signbit(p)) return refuse("value is negative");
  // The bound keeps floor(p) within what std::uint64_t holds, so the cast below is defined.
  if (p >= 18446744073709551616.0) return refuse("value is either too big or NaN");

  // The exact fraction of p, f = m * 2^e with m an integer below 2^53, times 1e9, rounded to
  // the nearest integer with ties to even.
  const double whole = std::floor(p);
  const double fraction = p - whole;  // exact
  std::uint64_t seconds = static_cast<std::uint64_t>(whole);
  std::uint64_t nanoseconds = 0;
  if (fraction > 0.0) {
    int exponent = 0;
    // For a fraction in (0, 1), mantissa lies in [0.5, 1) and exponent is at most 0, so m is an
    // exact integer.
    const double mantissa = std::frexp(fraction, &exponent);  // fraction = mantissa * 2^exponent
    const auto m = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
    const int shift = 53 - exponent;  // fraction = m / 2^shift, shift >= 54
    // m times 1e9 stays below 2^83, so from this shift on the quotient is 0 anyway, and a 128-bit
    // shift by 128 or more is undefined.
    if (shift < 128) {
      const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * 1'000'000'000u;
      const unsigned __int128 quotient = scaled >> shift;
      const unsigned __int128 remainder = scaled - (quotient << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      std::uint64_t rounded = static_cast<std::uint64_t>(quotient);
      // Rounds half to even: frequency 3 gives p = 0.333..., so 333333333 nanoseconds.
      if (remainder > half || (remainder == half && (rounded & 1) == 1)) ++rounded;
      nanoseconds = rounded;
    }
    // A fraction just below 1 can round up to a full second, which carries into seconds.
    if (nanoseconds == 1'000'000'000) {
      ++seconds;
      nanoseconds = 0;
    }
  }
  return Period{seconds, static_cast<std::uint32_t>(nanoseconds)};
}

void timed_writer_loop(TimedWriterTask task) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    Vector value = task.shared->get();
    Result<double> now = read_unix_time();
    // Each value is stamped after it is read, not at the start of its period.
    if (!now) panic(kTimestampFailedMessage);
    task.sender.send(ChannelMessage{std::move(value), *now});

    // The deadline, or none when it lies beyond the monotonic clock's range.
    const Clock::time_point start = Clock::now();
    // Seconds left before the steady clock's largest time point; a period that does not fit has no
    // deadline at all.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
    std::optional<StopSignal> signal;
    if (task.period.seconds >= static_cast<std::uint64_t>(room)) {
      // With no reachable deadline the writer has sent once and now waits only for a stop.
      task.stop.receive();  // a stop message or a disconnected stop channel
      break;
    }
    const Clock::time_point deadline = start + std::chrono::seconds(task.period.seconds) +
                                       std::chrono::nanoseconds(task.period.nanoseconds);
    // A stop message or a dropped stop sender both end the loop; only a timeout sends again, so
    // periods run from after each send.
    if (task.stop.receive_until(deadline, signal) != ReceiveStatus::kTimeout) break;
  }
  // Released in this order: the shared vector, the sender, the stop channel.
  task.shared.reset();
  { MessageSender released = std::move(task.sender); }
}

TimedWriter::TimedWriter(MessageSender sender, SharedVectorHandle shared, double frequency)
    : sender_(std::move(sender)), shared_(std::move(shared)), frequency_(frequency) {}

TimedWriter::~TimedWriter() {
  // A join failure is dropped, since a destructor cannot report it.
  if (stop_) stop().ok();
}

void TimedWriter::start() {
  // Calling start while running does nothing; an invalid frequency panics here, not at
  // construction.
  if (stop_) return;
  Result<Period> period = period_of(frequency_);
  if (!period) panic(period.error().message);
  auto [stop_sender, stop_receiver] = make_channel<StopSignal>();
  TimedWriterTask task{sender_, std::move(stop_receiver), *period, shared_};
  stop_.emplace(std::move(stop_sender));
  // The task holds a Receiver, which cannot be copied; behind a shared_ptr the lambda itself stays
  // copyable.
  handle_.emplace(spawn_thread([task = std::make_shared<TimedWriterTask>(std::move(task))]() mutable {
    timed_writer_loop(std::move(*task));
  }));
}

Status TimedWriter::stop() {
  if (!stop_) return {};
  {
    // stop_ is emptied before the signal is sent, so a second stop or the destructor returns at
    // once; leaving this scope drops the sender, which also disconnects a thread that missed the
    // signal.
    Sender<StopSignal> signal = std::move(*stop_);
    stop_.reset();
    signal.send(StopSignal{});
  }
  if (!handle_) return {};
  Thread thread = std::move(*handle_);
  handle_.reset();
  // The handle is cleared before joining, so after a failed join start may still spawn a new
  // thread.
  if (!thread.join()) return Error{ErrorKind::kRuntime, kJoinFailedMessage};
  return {};
}

}  // namespace quorl
