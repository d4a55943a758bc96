#include "circuit/target_values.h"

#include <algorithm>
#include <stdexcept>

namespace quorl {

TargetValues::TargetValues(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) emplace(entry.first, entry.second);
}

TargetValues TargetValues::reuse(std::shared_ptr<Entries>& pool) {
  // A count of one is final: only a copy of `pool`, which this circuit makes under its lock,
  // could raise it again.
  if (pool && pool.use_count() == 1) {
    for (Entry& entry : *pool) entry.second = Vector();
  } else {
    pool = std::make_shared<Entries>();
  }
  TargetValues values;
  values.entries_ = pool;
  return values;
}

TargetValues::Entries& TargetValues::writable() {
  if (!entries_) {
    entries_ = std::make_shared<Entries>();
  } else if (entries_.use_count() > 1) {
    entries_ = std::make_shared<Entries>(entries_->cbegin(), entries_->cbegin() + static_cast<std::ptrdiff_t>(size_));
  }
  return *entries_;
}

void TargetValues::append(const std::string& token, const Vector& value) {
  if (!entries_) entries_ = std::make_shared<Entries>();
  Entries& entries = *entries_;
  if (size_ < entries.size()) {
    entries[size_].first.assign(token);
    entries[size_].second = value;
  } else {
    entries.emplace_back(token, value);
  }
  ++size_;
}

bool TargetValues::emplace(const std::string& token, Vector value) {
  if (contains(token)) return false;
  writable();
  append(token, value);
  return true;
}

TargetValues::const_iterator TargetValues::find(const std::string& token) const {
  return std::find_if(begin(), end(), [&](const Entry& entry) { return entry.first == token; });
}

const Vector& TargetValues::at(const std::string& token) const {
  const_iterator found = find(token);
  if (found == end()) throw std::out_of_range("TargetValues::at: no value for " + token);
  return found->second;
}

}  // namespace quorl
