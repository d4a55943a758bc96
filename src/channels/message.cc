// Sending one observation, stamped with the given time or the wall clock, and the bound of a
// channel of observations: what the messages that give way leave for their leaves.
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

namespace {

// slot_value: the lanes of one slot kept as their own Vector, sharing the message's lanes where
// the slot is the whole message.
Vector slot_value(const Vector& value, LaneView lanes, const FeedRule& rule) {
  if (rule.column_lanes == 0) return value;
  return Vector(std::span<const double>(lanes.data, lanes.lanes));
}

}  // namespace

std::shared_ptr<GaveWay> GaveWay::starting_at(Vector value, double timestamp, const FeedRule& rule) {
  auto record = std::make_shared<GaveWay>();
  record->held.resize(rule.slots);
  record->times.resize(rule.slots);
  for (std::size_t s = 0; s < rule.slots; ++s) {
    if (std::optional<LaneView> lanes = rule.slot(value, s)) record->held[s] = slot_value(value, *lanes, rule);
  }
  record->first = std::move(value);
  record->first_time = timestamp;
  return record;
}

void GaveWay::take(Vector& value, double timestamp, const FeedRule& rule) {
  for (std::size_t s = 0; s < held.size(); ++s) {
    const std::optional<LaneView> lanes = rule.slot(value, s);
    if (!lanes) continue;  // the leaves of this slot take nothing from it
    if (held[s] && !rule.slot_changes(held[s]->view(), *lanes)) continue;
    std::vector<double>& kept = times[s];
    kept.push_back(timestamp);
    if (kept.size() > kSupersededTimes) {
      // Dropped in halves, so that a long run of folds moves each time a bounded number of times.
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kSupersededTimes / 2));
    }
    if (rule.column_lanes == 0 && held[s]) {
      std::swap(*held[s], value);  // one slot: the whole message
    } else {
      held[s] = slot_value(value, *lanes, rule);
    }
  }
}

std::size_t GaveWay::lanes() const {
  std::size_t count = first.size();
  for (const std::optional<Vector>& value : held) count += value ? value->size() : 0;
  for (const std::vector<double>& kept : times) count += kept.size();
  return count;
}

void ChannelBound<ChannelMessage>::fold(ChannelMessage& oldest, ChannelMessage& next, const FeedRule& rule) {
  if (oldest.gave_way) {
    oldest.gave_way->take(oldest.value, oldest.timestamp, rule);
    next.gave_way = std::move(oldest.gave_way);
  } else {
    next.gave_way = GaveWay::starting_at(std::move(oldest.value), oldest.timestamp, rule);
  }
}

void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp) {
  deliver_value(sender, std::move(value), timestamp);
}

bool deliver_value(const MessageSender& sender, Vector value, std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  return !sender.send(ChannelMessage{std::move(value), stamp});
}

}  // namespace quorl
