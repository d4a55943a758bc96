// Sending one observation, stamped with the given time or the wall clock, and the bound of a
// channel of observations: what its leaves would hold after each message sent, and what the
// messages that give way leave for them.
#include "channels/message.h"

#include <algorithm>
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

namespace {

// slot_value: the lanes of one slot kept as their own Vector, sharing the message's lanes where
// the slot is the whole message: for a record, whose messages never reach a receiving thread.
Vector slot_value(const Vector& value, LaneView lanes, const FeedRule& rule) {
  if (rule.column_lanes == 0) return value;
  return Vector(std::span<const double>(lanes.data, lanes.lanes));
}

// keep makes `kept` hold the lanes of one slot for the track. A whole message wider than
// kOwnedLanes is shared, which its receiving thread then only reads; narrower lanes and columns
// are copied into lanes the track owns and reuses, sharing them with no one, so that a receiving
// thread may convert a narrow message in place and the track adds no work to what it costs.
void keep(std::optional<Vector>& kept, const Vector& value, LaneView lanes, const FeedRule& rule) {
  if (rule.column_lanes == 0 && lanes.lanes > kOwnedLanes) {
    kept = value;
  } else if (kept && kept->size() == lanes.lanes && !kept->shares_storage_with(value)) {
    std::copy(lanes.data, lanes.data + lanes.lanes, kept->mutable_data());
  } else {
    kept = Vector(std::span<const double>(lanes.data, lanes.lanes));
  }
}

// keep_all makes `kept` hold what `from` holds, slot by slot, as keep does.
void keep_all(Slots& kept, const Slots& from, const FeedRule& rule) {
  kept.resize(from.size());
  for (std::size_t s = 0; s < from.size(); ++s) {
    if (from[s]) {
      keep(kept[s], *from[s], from[s]->view(), rule);
    } else {
      kept[s].reset();
    }
  }
}

// changes_slot: whether `message` changes slot `s` of leaves that hold `before`, what the messages
// before it left them: as marked when it was sent, or told again past the marked slots.
bool changes_slot(const ChannelMessage& message, std::size_t s, const Slots& before, const FeedRule& rule) {
  if (s < kMarkedSlots) return (message.changes >> s) & 1;
  const std::optional<LaneView> lanes = rule.slot(message.value, s);
  return lanes && (!before[s] || rule.slot_changes(before[s]->view(), *lanes));
}

// follow moves `held` past `message`: each slot it changes holds its lanes.
void follow(Slots& held, const ChannelMessage& message, const FeedRule& rule) {
  for (std::size_t s = 0; s < held.size(); ++s) {
    if (!changes_slot(message, s, held, rule)) continue;
    keep(held[s], message.value, *rule.slot(message.value, s), rule);
  }
}

}  // namespace

FeedTrack FeedTrack::holding(const FeedRule& rule, const std::optional<Vector>& leaves) {
  FeedTrack track;
  track.held.resize(rule.slots);
  if (!leaves) return track;
  for (std::size_t s = 0; s < rule.slots; ++s) {
    if (std::optional<LaneView> lanes = rule.slot(*leaves, s)) keep(track.held[s], *leaves, *lanes, rule);
  }
  return track;
}

Slots& FeedTrack::before_oldest_slots(const FeedRule& rule) {
  before_oldest.resize(held.size());
  for (std::size_t s = 0; s < before_is_held.size(); ++s) {
    if (!before_is_held[s]) continue;
    if (held[s]) {
      keep(before_oldest[s], *held[s], held[s]->view(), rule);
    } else {
      before_oldest[s].reset();
    }
    before_is_held[s] = 0;
  }
  return before_oldest;
}

std::size_t GaveWay::lanes() const {
  std::size_t count = 0;
  for (const std::optional<Vector>& value : held) count += value ? value->size() : 0;
  for (const std::vector<double>& kept : times) count += kept.size();
  return count;
}

void ChannelBound<ChannelMessage>::sent(ChannelMessage& message, bool alone, const FeedRule& rule, FeedTrack& track) {
  if (track.held.size() < rule.slots) track.held.resize(rule.slots);  // a channel made without a track
  if (alone) {
    track.before_oldest.resize(rule.slots);
    track.before_is_held.assign(rule.slots, 1);
  }
  for (std::size_t s = 0; s < rule.slots; ++s) {
    const std::optional<LaneView> lanes = rule.slot(message.value, s);
    if (!lanes) continue;  // the leaves of this slot take nothing from it
    if (track.held[s] && !rule.slot_changes(track.held[s]->view(), *lanes)) continue;
    if (s < kMarkedSlots) message.changes |= std::uint64_t{1} << s;
    if (s < track.before_is_held.size() && track.before_is_held[s]) {
      // The lanes held become those before the oldest message; the ones kept there before serve
      // for the new lanes.
      std::swap(track.before_oldest[s], track.held[s]);
      track.before_is_held[s] = 0;
    }
    keep(track.held[s], message.value, *lanes, rule);
  }
}

void ChannelBound<ChannelMessage>::fold(ChannelMessage& oldest, ChannelMessage& next, const FeedRule& rule,
                                        FeedTrack& track) {
  std::shared_ptr<GaveWay> record = std::move(oldest.gave_way);
  if (!record) {
    record = std::make_shared<GaveWay>();
    record->held = std::move(track.before_oldest_slots(rule));
    record->held.resize(rule.slots);
    record->times.resize(rule.slots);
  }
  for (std::size_t s = 0; s < rule.slots; ++s) {
    if (!changes_slot(oldest, s, record->held, rule)) continue;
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
  Slots& before = track.before_oldest_slots(rule);
  if (oldest.gave_way) keep_all(before, oldest.gave_way->held, rule);
  before.resize(rule.slots);
  follow(before, oldest, rule);
}

void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp) {
  deliver_value(sender, std::move(value), timestamp);
}

bool deliver_value(const MessageSender& sender, Vector value, std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  return !sender.send(ChannelMessage{std::move(value), stamp});
}

}  // namespace quorl
