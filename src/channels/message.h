// ChannelMessage: one timestamped observation (lanes in probability form) on a named channel,
// and the channel ends that carry it.
//
// A channel of messages holds at most kPendingBytes: a writer that outruns the receiving thread
// makes the oldest messages waiting give way to the ones after them, so memory stays bounded
// while the newest messages, the last one always, are still applied. A message that gave way is
// not applied, but where applying it would have changed the leaves it feeds, its time counts as
// a change of those leaves for their update frequencies. The channel tells that as the leaves
// would: it follows what they hold, from their values when it was made, through every message
// sent on it, each measured by the channel's FeedRule (the leaves' tolerance, in the semiring's
// form) against what the messages before it left.
//
//   send_value(sender, Vector{0.7}, std::nullopt);   // stamped with the wall clock
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "channels/channel.h"
#include "common/vector.h"

namespace quorl {

// FeedRule: how the receiving thread of a channel cuts a message into the parts that its leaves
// take (slots: the whole message, or one column of column_lanes lanes per category), and whether
// a slot would change the leaves that take it. The default rule, of a channel made without one,
// counts any difference of the lanes as a change.
struct FeedRule {
  // changes(held, next): whether leaves holding what a message carried in `held` would take the
  // lanes `next` of the same slot of a later message as a change.
  using Changes = bool (*)(LaneView held, LaneView next);

  Changes changes = nullptr;     // none: any difference (lane count, or a lane not equal)
  std::size_t slots = 1;         // parts of a message, each taken by its own leaves
  std::size_t column_lanes = 0;  // 0: one slot of every lane; else slot i is lanes [i, i + 1) * column_lanes

  // slot gives the lanes of slot `index` of `value`, or none where the message is too short for it
  // (a categorical reader applies only complete columns).
  std::optional<LaneView> slot(const Vector& value, std::size_t index) const;
  bool slot_changes(LaneView held, LaneView next) const;
};

// Slots: per slot, the lanes that the leaves of a channel hold, as a message would carry them;
// none where the channel does not know them (a channel made without its leaves' values).
using Slots = std::vector<std::optional<Vector>>;

// FeedTrack: what a channel knows of its leaves. `held`: what they hold once every message sent
// so far is applied in order. `before_oldest`: what they hold before the oldest message queued,
// while it holds no record of messages that gave way (which then keeps it); per slot, it is what
// `held` holds while `before_is_held` says so, as nothing sent after that message has changed the
// slot, so that a send to an empty queue copies nothing.
struct FeedTrack {
  Slots held;
  Slots before_oldest;
  std::vector<char> before_is_held;

  // before_oldest_slots gives before_oldest whole, every slot its own.
  Slots& before_oldest_slots(const FeedRule& rule);

  // holding starts the track of a channel whose leaves hold what `leaves` carries, a message that
  // would change none of them; without it every slot's first message is a change.
  static FeedTrack holding(const FeedRule& rule, const std::optional<Vector>& leaves);
};

// GaveWay: what the messages that gave way to one leave for the leaves it feeds, per slot: the
// times at which applying them in order would have changed those leaves, and what the leaves
// would then hold, which the message itself is measured against.
struct GaveWay {
  Slots held;
  std::vector<std::vector<double>> times;  // per slot, oldest first; at most kSupersededTimes each

  // The lanes it holds, for the channel's bound.
  std::size_t lanes() const;
};

// The slots a message marks as it is sent, one bit each.
inline constexpr std::size_t kMarkedSlots = 64;

// ChannelMessage: one observation, lanes in probability form, and when it was made.
struct ChannelMessage {
  Vector value;
  double timestamp;
  // The messages before this one that gave way to it; none unless its channel was full. A copy of
  // a message (only tests make them) shares the record.
  std::shared_ptr<GaveWay> gave_way{};
  // Bit s: slot s changes what the messages before it left, set as it is sent. Slots from
  // kMarkedSlots on, which only a categorical source of so many categories has, are told again
  // where they are needed, so that a message stays small.
  std::uint64_t changes = 0;
};

// The most a channel of messages holds: lanes and kept times at 8 bytes each, and kMessageBytes
// for each message. 1 MiB holds 63 messages of 2,048 lanes, or 14,563 of one lane; a receiving
// thread that keeps up seldom has that many waiting.
inline constexpr std::size_t kPendingBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMessageBytes = 64;
// The widest message whose lanes a channel copies to follow what its leaves hold; it shares the
// lanes of a wider one, which its receiving thread must then only read (see receiving.h).
inline constexpr std::size_t kOwnedLanes = 64;
// The most times of the messages that gave way one slot keeps. The frequency filter follows a new
// rate within a few changes, so the times before these would change no estimate.
inline constexpr std::size_t kSupersededTimes = 1024;

template <>
struct ChannelBound<ChannelMessage> {
  static constexpr bool kBounded = true;
  static constexpr std::size_t kCapacity = kPendingBytes;
  using Rule = FeedRule;
  using Track = FeedTrack;
  static std::size_t weight(const ChannelMessage& message) {
    const std::size_t kept = message.gave_way ? kMessageBytes + sizeof(double) * message.gave_way->lanes() : 0;
    return kMessageBytes + sizeof(double) * message.value.size() + kept;
  }
  // sent marks the slots where `message` changes what the messages before it left, and follows it.
  static void sent(ChannelMessage& message, bool alone, const FeedRule& rule, FeedTrack& track);
  // fold lets `oldest` give way to `next`, which takes over its record (only the oldest message
  // queued has one, or else the track's view of what comes before it) and adds `oldest` to it.
  static void fold(ChannelMessage& oldest, ChannelMessage& next, const FeedRule& rule, FeedTrack& track);
  // took_oldest moves the track's view past `oldest`, taken alone by the receiver.
  static void took_oldest(const ChannelMessage& oldest, const FeedRule& rule, FeedTrack& track);
};

using MessageSender = Sender<ChannelMessage>;
using MessageReceiver = Receiver<ChannelMessage>;

// send_value sends one message, stamped with `timestamp` or else the clock; a channel without a
// receiver drops it silently.
void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp);
// deliver_value is send_value that says whether the channel took the message: false when its
// receiver is gone and the message was dropped.
bool deliver_value(const MessageSender& sender, Vector value, std::optional<double> timestamp);

}  // namespace quorl
