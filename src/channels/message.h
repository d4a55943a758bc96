// ChannelMessage: one timestamped observation (lanes in probability form) on a named channel,
// and the channel ends that carry it.
//
// A channel of messages holds at most kPendingBytes: a writer that outruns the receiving thread
// makes the oldest messages waiting give way to the ones after them, so memory stays bounded
// while the newest messages, the last one always, are still applied. A message that gave way is
// not applied, but its time counts as a change of the leaves for their update frequencies.
//
//   send_value(sender, Vector{0.7}, std::nullopt);   // stamped with the wall clock
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "channels/channel.h"
#include "common/vector.h"

namespace quorl {

// ChannelMessage: one observation, lanes in probability form, and when it was made.
struct ChannelMessage {
  Vector value;
  double timestamp;
  // The times of the messages before this one that gave way to it, oldest first, to be counted
  // as changes of the leaves this message feeds (at most kSupersededTimes of the latest).
  std::vector<double> superseded{};
};

// The most a channel of messages holds: lanes and superseded times at 8 bytes each, and
// kMessageBytes for each message. 1 MiB holds 63 messages of 2,048 lanes, or 14,563 of one lane;
// a receiving thread that keeps up seldom has that many waiting.
inline constexpr std::size_t kPendingBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMessageBytes = 64;
// The most superseded times one message keeps. The frequency filter follows a new rate within a
// few changes, so the times before these would change no estimate.
inline constexpr std::size_t kSupersededTimes = 1024;

template <>
struct ChannelBound<ChannelMessage> {
  static constexpr bool kBounded = true;
  static constexpr std::size_t kCapacity = kPendingBytes;
  static std::size_t weight(const ChannelMessage& message) {
    return kMessageBytes + sizeof(double) * (message.value.size() + message.superseded.size());
  }
  // fold lets `oldest` give way to `next`: its superseded times, then its own time unless `next`
  // repeats its lanes exactly (a repeated value changes no leaf, so a run of equal messages
  // counts once), go before those of `next`.
  static void fold(ChannelMessage& oldest, ChannelMessage& next);
};

using MessageSender = Sender<ChannelMessage>;
using MessageReceiver = Receiver<ChannelMessage>;

// send_value sends one message, stamped with `timestamp` or else the clock; a channel without a
// receiver drops it silently.
void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp);

}  // namespace quorl
