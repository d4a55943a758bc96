#include "circuit/target_values.h"

#include <algorithm>
#include <stdexcept>

namespace quorl {

TargetValues::TargetValues(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) emplace(entry.first, entry.second);
}

TargetValues TargetValues::reuse(BufferRef& pool, const std::shared_ptr<const Tokens>& tokens) {
  // A sole reference stays sole: only a copy of `pool`, which this circuit makes under its lock,
  // could add another.
  if (!pool || !pool.sole()) pool = BufferRef::make();
  if (pool->tokens != tokens) pool->tokens = tokens;
  TargetValues values;
  values.entries_ = pool;
  return values;
}

std::size_t TargetValues::grow(std::size_t count) {
  const std::size_t first = size_;
  size_ += count;
  if (entries_->slots.size() < size_) entries_->slots.resize(size_);
  return first;
}

bool TargetValues::emplace(const std::string& token, Vector value) {
  if (contains(token)) return false;
  // Into a buffer and a token table of this result's own, the entries so far shared.
  BufferRef buffer = BufferRef::make();
  auto tokens = std::make_shared<Tokens>();
  buffer->slots.reserve(size_ + 1);
  for (const_iterator it = begin(); it != end(); ++it) {
    buffer->slots.push_back({static_cast<std::uint32_t>(tokens->size()), it->second});
    tokens->push_back(it->first);
  }
  buffer->slots.push_back({static_cast<std::uint32_t>(tokens->size()), std::move(value)});
  tokens->push_back(token);
  buffer->tokens = std::move(tokens);
  entries_ = std::move(buffer);
  ++size_;
  return true;
}

TargetValues::const_iterator TargetValues::find(const std::string& token) const {
  return std::find_if(begin(), end(), [&](const Reference& entry) { return entry.first == token; });
}

const Vector& TargetValues::at(const std::string& token) const {
  const_iterator found = find(token);
  if (found == end()) throw std::out_of_range("TargetValues::at: no value for " + token);
  return entries_->slots[static_cast<std::size_t>(found - begin())].value;
}

}  // namespace quorl
