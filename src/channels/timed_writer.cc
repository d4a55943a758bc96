// The period of a frequency, to the nanosecond, and the timed writer's thread and its start and
// stop.
#include "channels/timed_writer.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/text.h"

namespace quorl {

Result<Period> period_of(double frequency) {
  const double p = 1.0 / frequency;
  auto refuse = [frequency](const char* why) {
    return Error{ErrorKind::kValue, "cannot derive a period from the frequency " + number_text(frequency) + ": " + why};
  };
  if (std::isnan(p)) return refuse("value is either too big or NaN");
  // A negative frequency, and negative infinity, whose reciprocal is -0.0, are both negative.
  if (std::signbit(p)) return refuse("value is negative");
  if (p >= 18446744073709551616.0) return refuse("value is either too big or NaN");

  // The exact fraction of p, f = m * 2^e with m an integer below 2^53, times 1e9, rounded to
  // the nearest integer with ties to even.
  const double whole = std::floor(p);
  const double fraction = p - whole;  // exact
  std::uint64_t seconds = static_cast<std::uint64_t>(whole);
  std::uint64_t nanoseconds = 0;
  if (fraction > 0.0) {
    int exponent = 0;
    const double mantissa = std::frexp(fraction, &exponent);  // fraction = mantissa * 2^exponent
    const auto m = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
    const int shift = 53 - exponent;  // fraction = m / 2^shift, shift >= 54
    if (shift < 128) {
      const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * 1'000'000'000u;
      const unsigned __int128 quotient = scaled >> shift;
      const unsigned __int128 remainder = scaled - (quotient << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      std::uint64_t rounded = static_cast<std::uint64_t>(quotient);
      if (remainder > half || (remainder == half && (rounded & 1) == 1)) ++rounded;
      nanoseconds = rounded;
    }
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
    // Each send carries lanes of its own. A receiving thread converts a message's lanes in place
    // when it holds their only reference, and a thread that read the shared lanes before (a
    // SharedVector's get) releases its reference with nothing that orders its reads before that
    // write.
    const Vector shared = task.shared->get();
    Vector value = shared.copy_range(0, shared.size());
    Result<double> now = read_unix_time();
    if (!now) panic(kTimestampFailedMessage);
    task.sender.send(ChannelMessage{std::move(value), *now});

    // The deadline, or none when it lies beyond the monotonic clock's range.
    const Clock::time_point start = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
    std::optional<StopSignal> signal;
    if (task.period.seconds >= static_cast<std::uint64_t>(room)) {
      task.stop.receive();  // a stop message or a disconnected stop channel
      break;
    }
    const Clock::time_point deadline =
        start + std::chrono::seconds(task.period.seconds) + std::chrono::nanoseconds(task.period.nanoseconds);
    if (task.stop.receive_until(deadline, signal) != ReceiveStatus::kTimeout) break;
  }
  // Released in this order: the shared vector, the sender, the stop channel.
  task.shared.reset();
  { MessageSender released = std::move(task.sender); }
}

TimedWriter::TimedWriter(MessageSender sender, SharedVectorHandle shared, double frequency)
    : sender_(std::move(sender)), shared_(std::move(shared)), frequency_(frequency) {}

TimedWriter::~TimedWriter() {
  if (stop_) stop().ok();
}

Status TimedWriter::start() {
  if (stop_) return {};
  Result<Period> period = period_of(frequency_);
  if (!period) return std::move(period).error();
  auto [stop_sender, stop_receiver] = make_channel<StopSignal>();
  auto task = std::make_shared<TimedWriterTask>(TimedWriterTask{sender_, std::move(stop_receiver), *period, shared_});
  Result<Thread> thread = try_spawn_thread([task]() mutable { timed_writer_loop(std::move(*task)); });
  if (!thread) return std::move(thread).error();
  stop_.emplace(std::move(stop_sender));
  handle_.emplace(std::move(thread).value());
  return {};
}

Status TimedWriter::stop() {
  if (!stop_) return {};
  {
    Sender<StopSignal> signal = std::move(*stop_);
    stop_.reset();
    signal.send(StopSignal{});
  }
  if (!handle_) return {};
  Thread thread = std::move(*handle_);
  handle_.reset();
  if (!thread.join()) return Error{ErrorKind::kRuntime, kJoinFailedMessage};
  return {};
}

}  // namespace quorl
