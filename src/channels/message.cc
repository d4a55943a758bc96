// Sending one observation, stamped with the given time or the wall clock, and the bound of a
// channel of observations: what its leaves would hold after each message sent, and what the
// messages that give way leave for them.
#include "channels/message.h"

#include <cstddef>
#include <span>
#include <utility>

#include "common/clock.h"

namespace quorl {
namespace {

// Any difference: another lane count, or a lane that is not equal (NaN never is).
bool lanes_differ(LaneView held, LaneView next) {
  if (held.lanes != next.lanes) return true;
  for (std::size_t k = 0; k < held.lanes; ++k) {
    if (!(held[k] == next[k])) return true;
  }
  return false;
}

}  // namespace

std::optional<LaneView> FeedRule::slot(const Vector& value, std::size_t index) const {
  if (column_lanes == 0) return value.view();
  if ((index + 1) * column_lanes > value.size()) return std::nullopt;
  return LaneView{value.view().data + index * column_lanes, column_lanes};
}

bool FeedRule::slot_changes(LaneView held, LaneView next) const {
  return changes != nullptr ? changes(held, next) : lanes_differ(held, next);
}

void SlotChanges::mark(std::size_t slot) {
  constexpr std::size_t kBits = 64;
  if (slot < kBits) {
    first_ |= std::uint64_t{1} << slot;
    return;
  }
  const std::size_t word = slot / kBits - 1;
  if (further_.size() <= word) further_.resize(word + 1);
  further_[word] |= std::uint64_t{1} << (slot % kBits);
}

bool SlotChanges::marked(std::size_t slot) const {
  constexpr std::size_t kBits = 64;
  if (slot < kBits) return (first_ >> slot) & 1;
  const std::size_t word = slot / kBits - 1;
  return word < further_.size() && ((further_[word] >> (slot % kBits)) & 1);
}

namespace {

// slot_value: the lanes of one slot kept as their own Vector, sharing the message's lanes where
// the slot is the whole message. Whoever applies the message reads those lanes and never writes
// them (a receiving thread converts into lanes of its own), so the channel may read them on.
Vector slot_value(const Vector& value, LaneView lanes, const FeedRule& rule) {
  if (rule.column_lanes == 0) return value;
  return Vector(std::span<const double>(lanes.data, lanes.lanes));
}

// follow moves `held` past a message whose changes were marked as it was sent: each slot it
// changes holds its lanes.
void follow(Slots& held, const ChannelMessage& message, const FeedRule& rule) {
  for (std::size_t s = 0; s < held.size(); ++s) {
    if (!message.changes.marked(s)) continue;
    held[s] = slot_value(message.value, *rule.slot(message.value, s), rule);
  }
}

}  // namespace

FeedTrack FeedTrack::holding(const FeedRule& rule, const std::optional<Vector>& leaves) {
  FeedTrack track;
  track.held.resize(rule.slots);
  if (!leaves) return track;
  for (std::size_t s = 0; s < rule.slots; ++s) {
    if (std::optional<LaneView> lanes = rule.slot(*leaves, s)) track.held[s] = slot_value(*leaves, *lanes, rule);
  }
  return track;
}

std::size_t GaveWay::lanes() const {
  std::size_t count = 0;
  for (const std::optional<Vector>& value : held) count += value ? value->size() : 0;
  for (const std::vector<double>& kept : times) count += kept.size();
  return count;
}

void ChannelBound<ChannelMessage>::sent(ChannelMessage& message, bool alone, const FeedRule& rule, FeedTrack& track) {
  if (track.held.size() < rule.slots) track.held.resize(rule.slots);  // a channel made without a track
  if (alone) track.before_oldest = track.held;
  for (std::size_t s = 0; s < rule.slots; ++s) {
    const std::optional<LaneView> lanes = rule.slot(message.value, s);
    if (!lanes) continue;  // the leaves of this slot take nothing from it
    if (track.held[s] && !rule.slot_changes(track.held[s]->view(), *lanes)) continue;
    message.changes.mark(s);
    track.held[s] = slot_value(message.value, *lanes, rule);
  }
}

void ChannelBound<ChannelMessage>::fold(ChannelMessage& oldest, ChannelMessage& next, const FeedRule& rule,
                                        FeedTrack& track) {
  std::shared_ptr<GaveWay> record = std::move(oldest.gave_way);
  if (!record) {
    record = std::make_shared<GaveWay>();
    record->held = std::move(track.before_oldest);
    record->held.resize(rule.slots);
    record->times.resize(rule.slots);
  }
  for (std::size_t s = 0; s < rule.slots; ++s) {
    if (!oldest.changes.marked(s)) continue;
    std::vector<double>& kept = record->times[s];
    kept.push_back(oldest.timestamp);
    if (kept.size() > kSupersededTimes) {
      // Dropped in halves, so that a long run of folds moves each time a bounded number of times.
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kSupersededTimes / 2));
    }
    std::optional<Vector>& held = record->held[s];
    if (rule.column_lanes == 0 && rule.slots == 1 && held) {
      // One slot, the whole message: the lanes held before go back in `oldest`, which the channel
      // frees outside its lock.
      *held = std::exchange(oldest.value, std::move(*held));
    } else {
      held = slot_value(oldest.value, *rule.slot(oldest.value, s), rule);
    }
  }
  next.gave_way = std::move(record);
}

void ChannelBound<ChannelMessage>::took_oldest(const ChannelMessage& oldest, const FeedRule& rule, FeedTrack& track) {
  if (oldest.gave_way) track.before_oldest = oldest.gave_way->held;
  track.before_oldest.resize(rule.slots);
  follow(track.before_oldest, oldest, rule);
}

void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp) {
  deliver_value(sender, std::move(value), timestamp);
}

bool deliver_value(const MessageSender& sender, Vector value, std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  return !sender.send(ChannelMessage{std::move(value), stamp});
}

}  // namespace quorl
