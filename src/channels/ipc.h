// Messages on named channels and the threads at both ends.
//
// Writers send timestamped observations (probabilities) on channels; receiving threads apply
// each message to one leaf, to a leaf and its negated twin, or to the category leaves of a
// categorical source, under the circuit lock once per message. Density and number writers fan
// one observation out to the channels of a source's threshold comparisons; timed writers resend
// a shared vector at a fixed rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channels/channel.h"
#include "channels/thread.h"
#include "circuit/reactive.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/vector.h"

namespace quorl {

// ChannelMessage: one observation, lanes in probability form, and when it was made.
struct ChannelMessage {
  Vector value;
  double timestamp;
};

using MessageSender = Sender<ChannelMessage>;
using MessageReceiver = Receiver<ChannelMessage>;

// send_value sends one message, stamped with `timestamp` or else the clock; a channel without a
// receiver drops it silently.
void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp);

// ---------------------------------------------------------------------------------------------
// Receiving threads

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
// lock is poisoned. A message that the leaf update refuses (an index past the leaves, an empty
// ProbGradient value) is dropped whole; the thread goes on.
template <class S>
void listen_leaf_pair_loop(ListenerTask<S> task);
template <class S>
void read_leaf_loop(ReaderTask<S> task);
template <class S>
void read_categorical_loop(CategoricalReaderTask<S> task);

// ---------------------------------------------------------------------------------------------
// Fan-out writers

// A threshold comparison resolved for a writer: the comparison's channel and its threshold.
struct FanOutTarget {
  double threshold;
  bool greater;  // the comparison is ">"
  MessageSender sender;
};

// Distribution: one parameter Vector per parameter, one entry per value-space slot.
struct Distribution {
  struct Normal {
    Vector means, stds;
  };
  struct LogNormal {
    Vector log_means, log_stds;
  };
  struct Exponential {
    Vector rates;
  };
  struct Uniform {
    Vector lows, highs;
  };
  std::variant<Normal, LogNormal, Exponential, Uniform> kind;

  // cdf gives P(X <= x) in every slot.
  Vector cdf(double x) const;
};

// normal_cdf by the Abramowitz and Stegun approximation 7.1.26 of the error function.
double normal_cdf(double x, double mean, double std);
// normal_cdfs pairs means and stds slot by slot, up to the shorter list.
Vector normal_cdfs(const Vector& means, const Vector& stds, double x);

// send_density sends, per target in order, the CDF at its threshold ("<") or 1 - CDF (">"),
// all stamped with one time: `timestamp`, else one reading of the clock made first.
void send_density(const std::vector<FanOutTarget>& targets, const Distribution& distribution,
                  std::optional<double> timestamp);
// send_number sends, per target in order, 1.0 in each lane where the value is strictly above
// (">") or below ("<") the threshold and 0.0 elsewhere, all with one time.
void send_number(const std::vector<FanOutTarget>& targets, const Vector& values, std::optional<double> timestamp);

// ---------------------------------------------------------------------------------------------
// Timed writers

// The vector a timed writer resends. It is replaced whole, never written in place, so a message
// already sent keeps its lanes; no holder can fail while holding the lock, which is never
// poisoned.
struct SharedVectorState {
  explicit SharedVectorState(Vector initial) : value(std::move(initial)) {}
  std::mutex mutex;
  Vector value;

  Vector get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(Vector replacement) {
    Vector old;
    std::lock_guard lock(mutex);
    old = std::exchange(value, std::move(replacement));
  }
};
using SharedVectorHandle = std::shared_ptr<SharedVectorState>;

// Period: the wait between two sends of a timed writer.
struct Period {
  std::uint64_t seconds;
  std::uint32_t nanoseconds;
  friend bool operator==(const Period&, const Period&) = default;
};

// period_of derives 1 / frequency seconds, brought to the nearest nanosecond (halfway to even).
// A negative value (negative frequencies, both zeros' reciprocals of negative sign included) or
// one that is NaN or at least 2^64 seconds is refused.
Result<Period> period_of(double frequency);

// The stop messages of the timed writers.
inline constexpr const char* kTimestampFailedMessage = "Acquiring timestamp failed!";
inline constexpr const char* kJoinFailedMessage = "Could not join with writer thread!";

struct StopSignal {};

struct TimedWriterTask {
  MessageSender sender;
  Receiver<StopSignal> stop;
  Period period;
  SharedVectorHandle shared;
};

// timed_writer_loop sends the shared vector, stamped with the wall clock, then waits one period
// on the stop channel, until a stop message arrives or the stop channel disconnects.
void timed_writer_loop(TimedWriterTask task);

class TimedWriter {
 public:
  TimedWriter(MessageSender sender, SharedVectorHandle shared, double frequency);
  TimedWriter(TimedWriter&&) noexcept = default;
  TimedWriter& operator=(TimedWriter&&) = delete;
  TimedWriter(const TimedWriter&) = delete;
  TimedWriter& operator=(const TimedWriter&) = delete;
  // Stops the writer if that has not happened; a failure to join is not thrown from here.
  ~TimedWriter();

  // start starts the writer's thread unless it has one; the frequency must have a period.
  void start();
  // stop sends the stop signal and waits for the thread; a thread that ended by a failure is
  // reported as kJoinFailedMessage. Stopping a stopped writer does nothing.
  Status stop();

  const SharedVectorHandle& shared() const { return shared_; }
  double frequency() const { return frequency_; }

 private:
  MessageSender sender_;
  std::optional<Sender<StopSignal>> stop_;
  SharedVectorHandle shared_;
  double frequency_;
  std::optional<Thread> handle_;
};

}  // namespace quorl
