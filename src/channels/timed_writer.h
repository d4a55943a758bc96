// TimedWriter: a thread that resends a shared vector on one channel at a fixed rate, stamped with
// the wall clock, until it is stopped.
//
//   TimedWriter writer(sender, shared, 10.0);
//   Status started = writer.start();   ...   Status stopped = writer.stop();
#pragma once

#include <cstdint>
#include <optional>

#include "channels/channel.h"
#include "channels/message.h"
#include "channels/shared_vector.h"
#include "channels/thread.h"
#include "common/error.h"

namespace quorl {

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

// timed_writer_loop sends a copy of the shared vector's lanes, stamped with the wall clock, then
// waits one period on the stop channel, until a stop message arrives or the stop channel
// disconnects.
void timed_writer_loop(TimedWriterTask task);

// A TimedWriter stays where it was made (its owners hold it by unique_ptr): a running writer is
// tied to its thread through its stop channel, which a move would leave behind.
class TimedWriter {
 public:
  TimedWriter(MessageSender sender, SharedVectorHandle shared, double frequency);
  TimedWriter(const TimedWriter&) = delete;
  TimedWriter& operator=(const TimedWriter&) = delete;
  // Stops the writer if that has not happened; a failure to join is not thrown from here.
  ~TimedWriter();

  // start starts the writer's thread unless it has one. A frequency without a period (kValue)
  // and a thread the system refuses (kStop) are refused before anything changes: the writer
  // stays unstarted.
  Status start();
  // stop sends the stop signal and waits for the thread; a thread that ended by a failure is
  // reported as kJoinFailedMessage. Stopping a stopped writer does nothing. The shared vector
  // stays usable: set and get work on, and nothing sends it any more.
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
