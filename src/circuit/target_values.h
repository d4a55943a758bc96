// TargetValues: the targets one update recomputed, each token with its value in probability
// form, in the order the update met them.
//
// The entries live in a buffer that the circuit hands out again on its next update once no
// TargetValues refers to it any more, so that a steady stream of updates allocates nothing: the
// entry list, the token strings and the value handles are all reused. Lookups scan the entries.
//
//   TargetValues values{{"/rain", Vector{0.3}}};
//   for (const auto& [token, value] : values) ...;
//   values.at("/rain");   // Vector{0.3}
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/vector.h"

namespace quorl {

class TargetValues {
 public:
  using Entry = std::pair<std::string, Vector>;
  using Entries = std::vector<Entry>;
  using const_iterator = Entries::const_iterator;

  TargetValues() = default;
  TargetValues(std::initializer_list<Entry> entries);

  // reuse starts an empty result in `pool`'s buffer when nothing else refers to it (dropping the
  // value handles it still holds, so that their storage can be rewritten in place), else in a
  // new buffer that `pool` keeps from then on.
  static TargetValues reuse(std::shared_ptr<Entries>& pool);

  // append adds an entry, the token copied into a reused string where there is one. It is for
  // the one building a result from reuse, before the result is copied: it writes the shared
  // buffer as it is.
  void append(const std::string& token, const Vector& value);
  // emplace adds the entry unless the token has one; true when it was added.
  bool emplace(const std::string& token, Vector value);

  const_iterator begin() const { return entries_ ? entries_->cbegin() : const_iterator{}; }
  const_iterator end() const { return entries_ ? entries_->cbegin() + static_cast<std::ptrdiff_t>(size_) : const_iterator{}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator find(const std::string& token) const;
  bool contains(const std::string& token) const { return find(token) != end(); }
  // at gives the token's value; a missing token stops with std::out_of_range.
  const Vector& at(const std::string& token) const;

 private:
  // The buffer for emplace to write, first made private when another TargetValues shares it.
  Entries& writable();

  std::shared_ptr<Entries> entries_;
  std::size_t size_ = 0;  // entries in use; those past it are kept for reuse
};

}  // namespace quorl
